// Decoders for the ZIP compression methods, one class each behind ZipDecoder.
#include "install/zip_decoders.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "install/deflate64.hpp"
#include "install/zip_library_decoders.hpp"

namespace kestro::install {

// Serves the compressed bytes of one ZIP entry and turns them into decompressed output, the method
// number choosing the class. check_method tells whether a method is accepted without building
// anything; make_decoder builds the decoder. Stored and Deflate64 data are read straight from a
// RangeInput, Deflate goes through BlockInput's blocks, and the other accepted methods are passed
// to make_library_decoder. A RangeInput carries its own offset and remaining count, so each
// decoder keeps its own copy and reads the entry strictly forwards.
std::expected<std::size_t, std::string> RangeInput::read(std::uint8_t* data, std::size_t size) {
    // The minimum is taken in 64 bits: with 100 bytes left and a size of 65536, n is 100. It
    // cannot exceed size, so the cast loses nothing.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
    if (n == 0) return 0;
    auto got = file_->read_at(offset_, data, n);
    if (!got) return std::unexpected(fmt::format("read error: {}", got.error()));
    // n is above 0 here, so no bytes means the file ended before the entry did; returning 0 would
    // pass for a normal end.
    if (*got == 0) return std::unexpected(std::string("entry data runs past the end of the archive"));
    // Advances by what arrived, not by what was asked, so a short read continues at the right
    // place.
    offset_ += *got;
    left_ -= *got;
    return *got;
}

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

// zlib's state points back at its z_stream, so an object must stay at one address once init() has
// succeeded; make_decoder keeps it on the heap.
class InflateDecoder final : public ZipDecoder {
public:
    explicit InflateDecoder(RangeInput input) : input_(input) {}
    ~InflateDecoder() override {
        if (initialised_) inflateEnd(&zs_);
    }

    std::expected<void, std::string> init() {
        // Negative window bits select raw deflate, which is how ZIP stores it: no zlib header or
        // trailer is expected.
        if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) return std::unexpected(std::string("cannot start inflate"));
        initialised_ = true;
        return {};
    }

    std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size) override {
        if (ended_) return 0;
        zs_.next_out = data;
        zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
        const uInt wanted = zs_.avail_out;
        while (zs_.avail_out > 0) {
            // Input left over from the previous call is still in zs_; fill() replaces it only when
            // it is used up.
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
            // No progress, no input and none to come: without this check the loop would never end
            // on truncated data.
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

class Deflate64Adapter final : public ZipDecoder {
public:
    explicit Deflate64Adapter(RangeInput input)
        : input_(input), decoder_([this](std::uint8_t* data, std::size_t size) {
              auto n = input_.read(data, size);
              // Remembers that the failure came from reading, so that read() does not report it as
              // corrupt data.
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

template <typename T>
std::expected<std::unique_ptr<ZipDecoder>, std::string> started(std::unique_ptr<T> decoder,
                                                                std::expected<void, std::string> status) {
    if (!status) return std::unexpected(status.error());
    return std::unique_ptr<ZipDecoder>(std::move(decoder));
}

}  // namespace

// Accepts the same method numbers as make_decoder, so both switches have to change together.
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
                                                                     std::uint64_t uncompressed_size,
                                                                     RangeInput input) {
    switch (method) {
    case 0:
        if (compressed_size != uncompressed_size) {
            return std::unexpected(std::string("stored entry has different compressed and uncompressed sizes"));
        }
        return std::unique_ptr<ZipDecoder>(std::make_unique<StoredDecoder>(input));
    case 8: {
        auto d = std::make_unique<InflateDecoder>(input);
        // init() runs in its own statement: inside the call to started(), the move could empty d
        // first.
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

}  // namespace kestro::install
