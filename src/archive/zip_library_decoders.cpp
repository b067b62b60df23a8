// The ZIP methods decoded by a library of their own: bzip2, LZMA, XZ and Zstandard.
#include "archive/zip_library_decoders.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <zstd.h>

namespace kestro::archive {

namespace {

// Wraps libbz2, liblzma and libzstd as ZipDecoders, which make_library_decoder picks by method
// number and returns once their start has succeeded. Their read() methods share one loop:
// BlockInput::fill supplies a new block when the last is used up, the library writes into the
// caller's buffer, and the loop stops when that is full or the stream ends. The input position is
// kept between calls, so a read can stop in the middle of a block. After the end of the stream,
// read() returns 0.
constexpr std::size_t kLzmaHeaderSize = 9;

class Bzip2Decoder final : public ZipDecoder {
public:
    explicit Bzip2Decoder(RangeInput input) : input_(input) {}
    ~Bzip2Decoder() override {
        if (initialised_) BZ2_bzDecompressEnd(&bs_);
    }

    [[nodiscard]] std::expected<void, std::string> init() {
        // The zeros mean no diagnostic output and the faster algorithm rather than the one that
        // saves memory.
        if (BZ2_bzDecompressInit(&bs_, 0, 0) != BZ_OK) return std::unexpected(std::string("cannot start bzip2"));
        initialised_ = true;
        return {};
    }

    std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size) override {
        if (ended_) return 0;
        bs_.next_out = reinterpret_cast<char*>(data);
        // libbz2 counts in unsigned, so a larger request is filled in part and the returned count
        // says how far.
        bs_.avail_out = static_cast<unsigned>(std::min<std::size_t>(size, UINT_MAX));
        const unsigned wanted = bs_.avail_out;
        while (bs_.avail_out > 0) {
            std::size_t avail = bs_.avail_in;
            const std::uint8_t* next = reinterpret_cast<const std::uint8_t*>(bs_.next_in);
            if (auto f = input_.fill(next, avail); !f) return std::unexpected(f.error());
            bs_.next_in = const_cast<char*>(reinterpret_cast<const char*>(next));
            bs_.avail_in = static_cast<unsigned>(avail);
            const unsigned before = bs_.avail_out;
            const int r = BZ2_bzDecompress(&bs_);
            if (r == BZ_STREAM_END) {
                ended_ = true;
                break;
            }
            if (r != BZ_OK) return std::unexpected(fmt::format("corrupt bzip2 data (error {})", r));
            // BZ2_bzDecompress returns BZ_OK even when it gets nowhere, so without this test
            // truncated data would loop forever. Exhausted input is not enough to go by, since the
            // library may still hold decoded output; a call that writes none settles it.
            if (bs_.avail_in == 0 && input_.done() && bs_.avail_out == before) return std::unexpected(truncated());
        }
        return wanted - bs_.avail_out;
    }

private:
    BlockInput input_;
    bz_stream bs_{};
    bool initialised_ = false;
    bool ended_ = false;
};

std::string lzma_error(lzma_ret r) {
    switch (r) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "memory limit reached";
    case LZMA_FORMAT_ERROR: return "not in XZ format";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "corrupt data";
    // lzma_code gives this after repeated calls without progress. read() calls it with output room
    // and refills the input, so this means the input has run out.
    case LZMA_BUF_ERROR: return truncated();
    case LZMA_UNSUPPORTED_CHECK: return "unsupported integrity check";
    default: return fmt::format("error {}", static_cast<int>(r));
    }
}

// LZMA in ZIP (a small header, then raw LZMA1) and XZ streams, both through liblzma.
class LzmaDecoder final : public ZipDecoder {
public:
    LzmaDecoder(RangeInput input, const char* what) : input_(input), what_(what) {}
    ~LzmaDecoder() override {
        lzma_end(&strm_);
        // liblzma allocated the options with malloc, as it was given no allocator. For XZ the
        // pointer is still null, and free does nothing.
        std::free(options_);
    }

    [[nodiscard]] std::expected<void, std::string> init_xz() {
        // Without the LZMA_CONCATENATED flag, decoding ends after the first XZ stream.
        const lzma_ret r = lzma_stream_decoder(&strm_, UINT64_MAX, 0);
        if (r != LZMA_OK) return std::unexpected(fmt::format("cannot start {} decoder: {}", what_, lzma_error(r)));
        return {};
    }

    // `head`: version (2 bytes), properties size (2 bytes, always 5), properties (5 bytes).
    [[nodiscard]] std::expected<void, std::string> init_zip_lzma(const std::array<std::uint8_t, kLzmaHeaderSize>& head,
                                                                 std::uint64_t uncompressed_size) {
        // The size is little-endian: bytes 5, 0 give 5 and pass, while 0, 5 give 1280 and are
        // refused. The version bytes before it are not checked.
        if ((head[2] | (head[3] << 8)) != 5) return std::unexpected(std::string("unsupported LZMA header"));
        // liblzma finds the end of the filter list by the LZMA_VLI_UNKNOWN entry.
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_ret r = lzma_properties_decode(&filters[0], nullptr, head.data() + 4, 5);
        if (r != LZMA_OK) return std::unexpected(fmt::format("invalid LZMA properties: {}", lzma_error(r)));
        // Stored before anything else can fail, so the destructor frees the options on every later
        // path.
        options_ = filters[0].options;
        // The dictionary never needs to exceed the output: a claimed 4 GiB one for a
        // small entry is not allocated.
        auto* lz = static_cast<lzma_options_lzma*>(options_);
        // For a 100-byte entry `needed` is the library's minimum, for a 10 MiB entry 10 MiB. The
        // size is only ever lowered, so `needed` is below a 32-bit value when it is cast.
        const std::uint64_t needed = std::max<std::uint64_t>(uncompressed_size, LZMA_DICT_SIZE_MIN);
        if (lz->dict_size > needed) lz->dict_size = static_cast<std::uint32_t>(needed);
        r = lzma_raw_decoder(&strm_, filters);
        if (r != LZMA_OK) return std::unexpected(fmt::format("cannot start LZMA decoder: {}", lzma_error(r)));
        return {};
    }

    std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size) override {
        if (ended_) return 0;
        strm_.next_out = data;
        strm_.avail_out = size;
        while (strm_.avail_out > 0) {
            std::size_t avail = strm_.avail_in;
            const std::uint8_t* next = strm_.next_in;
            if (auto f = input_.fill(next, avail); !f) return std::unexpected(f.error());
            strm_.next_in = next;
            strm_.avail_in = avail;
            // LZMA_FINISH promises that no more input follows and must be kept up once given. That
            // holds because done() never turns false again.
            const lzma_ret r = lzma_code(&strm_, input_.done() ? LZMA_FINISH : LZMA_RUN);
            // LZMA data in ZIP may lack an end marker, and this result then never comes. The read
            // ends by filling the buffer instead, which works because ZipEntryReader asks for no
            // more than the bytes still due.
            if (r == LZMA_STREAM_END) {
                ended_ = true;
                break;
            }
            if (r != LZMA_OK) return std::unexpected(fmt::format("corrupt {} data: {}", what_, lzma_error(r)));
        }
        return size - strm_.avail_out;
    }

private:
    BlockInput input_;
    const char* what_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    void* options_ = nullptr;
    bool ended_ = false;
};

class ZstdDecoder final : public ZipDecoder {
public:
    explicit ZstdDecoder(RangeInput input) : input_(input) {}
    // ZSTD_freeDCtx accepts null, which ctx_ still is if init() failed.
    ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }

    [[nodiscard]] std::expected<void, std::string> init() {
        ctx_ = ZSTD_createDCtx();
        if (ctx_ == nullptr) return std::unexpected(std::string("cannot start Zstandard decoder"));
        return {};
    }

    std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size) override {
        if (ended_) return 0;
        ZSTD_outBuffer out{data, size, 0};
        while (out.pos < out.size) {
            if (auto f = input_.fill(next_, avail_); !f) return std::unexpected(f.error());
            // Taken before the call below, so it tells whether that call had any input at all.
            const bool input_over = avail_ == 0 && input_.done();
            // A finished frame with nothing after it ends the data.
            if (input_over && last_ == 0) {
                ended_ = true;
                break;
            }
            ZSTD_inBuffer in{next_, avail_, 0};
            const std::size_t before = out.pos;
            const std::size_t r = ZSTD_decompressStream(ctx_, &out, &in);
            if (ZSTD_isError(r))
                return std::unexpected(fmt::format("corrupt Zstandard data: {}", ZSTD_getErrorName(r)));
            next_ += in.pos;
            avail_ -= in.pos;
            last_ = r;
            // The frame is incomplete, no input is left and the call wrote nothing, so no further
            // call can help. If it did write something, the loop goes on to collect the rest.
            if (input_over && r != 0 && out.pos == before) return std::unexpected(truncated());
        }
        return out.pos;
    }

private:
    BlockInput input_;
    ZSTD_DCtx* ctx_ = nullptr;
    const std::uint8_t* next_ = nullptr;
    std::size_t avail_ = 0;
    std::size_t last_ = 1;  // ZSTD_decompressStream's last answer; 0 = frame complete
    bool ended_ = false;
};

}  // namespace

std::expected<std::unique_ptr<ZipDecoder>, std::string> make_library_decoder(std::uint16_t method,
                                                                             std::uint64_t uncompressed_size,
                                                                             RangeInput input) {
    switch (method) {
    case 12: {
        auto d = std::make_unique<Bzip2Decoder>(input);
        auto s = d->init();
        return started(std::move(d), s);
    }
    case 14: {
        // A small header comes first in the same byte range, ahead of the LZMA data.
        std::array<std::uint8_t, kLzmaHeaderSize> header{};
        std::size_t have = 0;
        // RangeInput::read may return fewer bytes than asked for, so the header is gathered until
        // all 9 are there.
        while (have < header.size()) {
            auto got = input.read(header.data() + have, header.size() - have);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) return std::unexpected(std::string("LZMA header is missing"));
            have += *got;
        }
        // The decoder copies `input`, so this must follow the header loop: of a 100-byte range,
        // the copy then covers the remaining 91 bytes, starting at the LZMA data.
        auto d = std::make_unique<LzmaDecoder>(input, "LZMA");
        auto s = d->init_zip_lzma(header, uncompressed_size);
        return started(std::move(d), s);
    }
    case 95: {
        auto d = std::make_unique<LzmaDecoder>(input, "XZ");
        auto s = d->init_xz();
        return started(std::move(d), s);
    }
    case 93: {
        auto d = std::make_unique<ZstdDecoder>(input);
        auto s = d->init();
        return started(std::move(d), s);
    }
    // make_decoder passes on just the four methods above; this answers a direct call with any
    // other.
    default: return std::unexpected(fmt::format("unsupported compression method {}", method));
    }
}

}  // namespace kestro::archive
