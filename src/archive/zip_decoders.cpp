// Decoders for the ZIP compression methods, one class each behind ZipDecoder.
#include "archive/zip_decoders.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#if KESTRO_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

#include "archive/deflate64.hpp"
#include "archive/zip_library_decoders.hpp"

namespace kestro::archive {

// Turns one entry's byte range in the archive into decompressed output, through a ZipDecoder that
// make_decoder picks by method number. Stored data goes straight from RangeInput to the caller,
// the Deflate decoders pull blocks through BlockInput, and Deflate64 pulls its bytes through a
// callback. Methods 12, 14, 93 and 95 are passed on to make_library_decoder. Input blocks and
// ISA-L states outlive their decoder in thread_local spares, which the next decoder on that thread
// takes over.
std::expected<std::size_t, std::string> RangeInput::read(std::uint8_t* data, std::size_t size) {
    // The minimum is taken in 64 bits, so a range above 4 GiB is not cut before the comparison
    // where size_t has 32 bits. A `size` of 0 also gives 0, so 0 means the end only to a caller
    // that offered room.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
    if (n == 0) return 0;
    auto got = file_->read_at(offset_, data, n);
    if (!got) return std::unexpected(fmt::format("read error: {}", got.error()));
    // Bytes of the range are still due here, so an empty read means the file is shorter than the
    // range claims. Returning 0 would pass for a normal end of the entry.
    if (*got == 0) return std::unexpected(std::string("entry data runs past the end of the archive"));
    offset_ += *got;
    left_ -= *got;
    return *got;
}

namespace {

// The input block a thread's last decoder released. Defined here only: a
// thread_local shared through a header breaks the mingw-w64 link.
thread_local std::vector<std::uint8_t> t_spare_block;

}  // namespace

BlockInput::BlockInput(RangeInput input) : input_(input) {
    // The swap leaves an empty vector as the spare, so a second decoder alive on the same thread
    // allocates its own block. A reused block already has the full size, and the resize then
    // changes nothing.
    buffer_.swap(t_spare_block);
    buffer_.resize(kInputBlock);
}

// Any block that was already the spare moves into buffer_ and is freed with it, so a thread keeps
// at most one.
BlockInput::~BlockInput() { t_spare_block.swap(buffer_); }

namespace {

class StoredDecoder final : public ZipDecoder {
public:
    explicit StoredDecoder(RangeInput input) : input_(input) {}
    std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size) override {
        return input_.read(data, size);
    }

private:
    RangeInput input_;
};

class ZlibInflateDecoder final : public ZipDecoder {
public:
    explicit ZlibInflateDecoder(RangeInput input) : input_(input) {}
    ~ZlibInflateDecoder() override {
        if (initialised_) inflateEnd(&zs_);
    }

    [[nodiscard]] std::expected<void, std::string> init() {
        // Negative window bits select raw Deflate, with no zlib or gzip wrapper around it, which
        // is how ZIP stores it.
        if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) return std::unexpected(std::string("cannot start inflate"));
        initialised_ = true;
        return {};
    }

    std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size) override {
        if (ended_) return 0;
        zs_.next_out = data;
        // zlib counts in uInt, so a larger request is served in part and the caller reads on from
        // the returned count.
        zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
        const uInt wanted = zs_.avail_out;
        while (zs_.avail_out > 0) {
            // The position in the block survives in zs_ between calls. fill() changes it only once
            // avail_in is 0, so input left over when the output filled up is used first next time.
            std::size_t avail = zs_.avail_in;
            const std::uint8_t* next = zs_.next_in;
            if (auto f = input_.fill(next, avail); !f) return std::unexpected(f.error());
            zs_.next_in = const_cast<Bytef*>(next);
            zs_.avail_in = static_cast<uInt>(avail);
            const int r = inflate(&zs_, Z_NO_FLUSH);
            if (r == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // Z_BUF_ERROR alone means no progress was possible. It is truncation only after fill()
            // has met the end: the last block is used up, the next fill() gets 0 bytes and sets
            // done(), and inflate then has nothing to work on.
            if (r == Z_BUF_ERROR && zs_.avail_in == 0 && input_.done()) return std::unexpected(truncated());
            if (r != Z_OK && r != Z_BUF_ERROR) {
                return std::unexpected(fmt::format("corrupt deflate data: {}", zs_.msg ? zs_.msg : "error"));
            }
        }
        return wanted - zs_.avail_out;
    }

private:
    BlockInput input_;
    z_stream zs_{};
    bool initialised_ = false;
    bool ended_ = false;
};

#if KESTRO_HAVE_ISAL
// The inflate state (about 85 KiB) a thread's last ISA-L decoder released.
thread_local std::unique_ptr<inflate_state> t_spare_inflate_state;

std::string isal_error(int r) {
    switch (r) {
    case ISAL_INVALID_BLOCK: return "invalid block";
    case ISAL_INVALID_SYMBOL: return "invalid code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    default: return fmt::format("error {}", r);
    }
}

// Raw Deflate through ISA-L, about twice as fast as zlib on the same data.
class IsalInflateDecoder final : public ZipDecoder {
public:
    // Moving from the spare leaves it null, so a second live decoder on this thread finds none and
    // allocates its own state.
    explicit IsalInflateDecoder(RangeInput input) : input_(input), state_(std::move(t_spare_inflate_state)) {
        if (!state_) state_ = std::make_unique<inflate_state>();
        // A reused state still holds the previous entry's progress, which this resets. crc_flag
        // must be set afterwards, as the reset overwrites it; ISAL_DEFLATE selects raw Deflate
        // without a checksum.
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_DEFLATE;
    }
    ~IsalInflateDecoder() override { t_spare_inflate_state = std::move(state_); }
    IsalInflateDecoder(const IsalInflateDecoder&) = delete;
    IsalInflateDecoder& operator=(const IsalInflateDecoder&) = delete;

    std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size) override {
        inflate_state& st = *state_;
        // The state itself records the end of the stream, so this class needs no flag of its own.
        if (st.block_state == ISAL_BLOCK_FINISH) return 0;
        st.next_out = data;
        st.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
        const std::uint32_t wanted = st.avail_out;
        while (st.avail_out > 0) {
            std::size_t avail = st.avail_in;
            const std::uint8_t* next = st.next_in;
            if (auto f = input_.fill(next, avail); !f) return std::unexpected(f.error());
            st.next_in = const_cast<std::uint8_t*>(next);
            st.avail_in = static_cast<std::uint32_t>(avail);
            // Kept to tell a call that still delivered held-back output from one that wrote
            // nothing.
            const std::uint32_t out_before = st.avail_out;
            const int r = isal_inflate(&st);
            if (r < 0) return std::unexpected(fmt::format("corrupt deflate data: {}", isal_error(r)));
            if (st.block_state == ISAL_BLOCK_FINISH) break;
            // With every input byte taken, a call that writes nothing has nothing left to give.
            if (st.avail_in == 0 && input_.done() && st.avail_out == out_before) return std::unexpected(truncated());
        }
        return wanted - st.avail_out;
    }

private:
    BlockInput input_;
    std::unique_ptr<inflate_state> state_;
};
#endif

// The callback captures `this`, so the object must stay at one address; make_decoder creates it on
// the heap. source_failed_ separates a failed archive read from bad data, and read() adds the
// "corrupt" prefix only to the latter.
class Deflate64Adapter final : public ZipDecoder {
public:
    explicit Deflate64Adapter(RangeInput input)
        : input_(input), decoder_([this](std::uint8_t* data, std::size_t size) {
              auto n = input_.read(data, size);
              if (!n) source_failed_ = true;
              return n;
          }) {}
    std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size) override {
        auto n = decoder_.read(data, size);
        if (!n && !source_failed_) return std::unexpected(fmt::format("corrupt Deflate64 data: {}", n.error()));
        return n;
    }

private:
    RangeInput input_;
    bool source_failed_ = false;
    Deflate64Decoder decoder_;  // calls back into input_: declared after it
};

}  // namespace

std::vector<Inflater> available_inflaters() {
#if KESTRO_HAVE_ISAL
    // The order matters: default_inflater() takes the first element.
    return {Inflater::isal, Inflater::zlib};
#else
    return {Inflater::zlib};
#endif
}

Inflater default_inflater() { return available_inflaters().front(); }

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
#if KESTRO_HAVE_ISAL
    // Folds with carry-less multiplication: several times zlib's speed.
    while (size > 0) {
        // Larger sizes take several rounds, each continuing from the previous crc. A size of 0
        // skips the loop and returns `crc` unchanged.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
        crc = crc32_gzip_refl(crc, data, n);
        data += n;
        size -= n;
    }
    return crc;
#else
    return static_cast<std::uint32_t>(crc32_z(crc, data, size));
#endif
}

// Needs no input and builds no decoder, so ZipArchive::check_entry can call it before opening
// anything. The accepted methods must match those of make_decoder, or an entry could pass the
// check and then fail to open.
std::expected<void, std::string> check_method(std::uint16_t method, std::uint64_t compressed_size,
                                              std::uint64_t uncompressed_size) {
    switch (method) {
    case 0:
        if (compressed_size != uncompressed_size) {
            return std::unexpected(std::string("stored entry has different compressed and uncompressed sizes"));
        }
        return {};
    case 8:
    case 9:
    case 12:
    case 14:
    case 93:
    case 95: return {};
    default: return std::unexpected(fmt::format("unsupported compression method {}", method));
    }
}

std::expected<std::unique_ptr<ZipDecoder>, std::string> make_decoder(std::uint16_t method,
                                                                     std::uint64_t compressed_size,
                                                                     std::uint64_t uncompressed_size, RangeInput input,
                                                                     Inflater inflater) {
    switch (method) {
    case 0:
        if (compressed_size != uncompressed_size) {
            return std::unexpected(std::string("stored entry has different compressed and uncompressed sizes"));
        }
        return std::unique_ptr<ZipDecoder>(std::make_unique<StoredDecoder>(input));
    case 8: {
#if KESTRO_HAVE_ISAL
        if (inflater == Inflater::isal) return std::unique_ptr<ZipDecoder>(std::make_unique<IsalInflateDecoder>(input));
#else
        (void)inflater;  // zlib is the only inflater of a build without ISA-L
#endif
        auto d = std::make_unique<ZlibInflateDecoder>(input);
        // init() gets its own statement because the evaluation order of call arguments is
        // unspecified: inside the started() call, `d` could already be moved from.
        auto s = d->init();
        return started(std::move(d), s);
    }
    case 9: return std::unique_ptr<ZipDecoder>(std::make_unique<Deflate64Adapter>(input));
    case 12:
    case 14:
    case 93:
    case 95: return make_library_decoder(method, uncompressed_size, input);
    default: return std::unexpected(fmt::format("unsupported compression method {}", method));
    }
}

}  // namespace kestro::archive
