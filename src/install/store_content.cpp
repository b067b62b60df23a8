// Unpacking a store file with libzstd's streaming decoder, hashing what it writes.
#include "install/store_content.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <memory>
#include <vector>

#include "download/sha256.hpp"
#include "platform/platform.hpp"

namespace kestro::install {

// Streams a Zstandard file chunk by chunk into a new target and hashes the decompressed bytes on
// the way. The byte count is checked during the loop, while the frame end, exact length and digest
// are checked after it, once all input is consumed. Failures return at once, and nothing here
// deletes a part-written target, so the caller must not use it after an error.
std::expected<void, std::string> unpack_store_content(const std::filesystem::path& store_file,
                                                      const std::filesystem::path& target, std::uint64_t size,
                                                      const std::string& sha256) {
    auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
    auto in = platform::open_for_reading(store_file);
    if (!in) return fail(in.error());
    auto out = platform::create_file_no_follow(target);
    if (!out) return fail(out.error());
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> zd(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!zd) return fail("Zstandard is not available");
    download::Sha256 hash;
    // These are the buffer sizes libzstd recommends; the output one has room for a complete
    // decompressed block.
    std::vector<char> input(ZSTD_DStreamInSize());
    std::vector<char> output(ZSTD_DStreamOutSize());
    std::uint64_t offset = 0;
    std::uint64_t written = 0;
    // Starting at 1 makes an empty store file fail as ending early, even when the expected size is
    // 0.
    std::size_t pending = 1;  // 0 once a frame has ended with nothing held back
    for (;;) {
        auto n = in->read_at(offset, input.data(), input.size());
        if (!n) return fail(n.error());
        if (*n == 0) break;
        offset += *n;
        ZSTD_inBuffer source{input.data(), *n, 0};
        // One input chunk can expand to many output buffers, so the decoder is called until it has
        // consumed the chunk; source.pos carries the progress.
        while (source.pos < source.size) {
            ZSTD_outBuffer sink{output.data(), output.size(), 0};
            pending = ZSTD_decompressStream(zd.get(), &sink, &source);
            if (ZSTD_isError(pending)) return fail(ZSTD_getErrorName(pending));
            // Tested before the write: with size 100, 90 bytes written and 20 more decoded, 110
            // exceeds 100 and those 20 never reach the file.
            if (written + sink.pos > size) return fail("it holds more than the manifest's size");
            hash.update(output.data(), sink.pos);
            if (auto w = out->write_all(output.data(), sink.pos); !w) return fail(w.error());
            written += sink.pos;
        }
    }
    if (pending != 0) return fail("the compressed data ends early");
    if (written != size) return fail(fmt::format("{} bytes instead of {}", written, size));
    // The digests are compared as text, so the manifest's must use the same letter case as hex().
    if (auto digest = hash.hex(); digest != sha256) {
        return fail(fmt::format("checksum mismatch: expected {}, got {}", sha256, digest));
    }
    // Closing can bring up a write error that was held back, so success waits for its result.
    if (auto closed = out->close(); !closed) return fail(closed.error());
    return {};
}

}  // namespace kestro::install
