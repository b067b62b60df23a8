// Unpacking store files and applying patches with libzstd's streaming decoder,
// hashing what it writes.
#include "install/store_content.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "crypto/sha256.hpp"
#include "platform/files.hpp"

namespace kestro::install {

namespace {

using DCtx = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;
constexpr std::size_t kReadPiece = 256 * 1024;

// Holds null when libzstd cannot allocate a context, so each caller tests it before decoding.
DCtx make_dctx() { return DCtx(ZSTD_createDCtx(), &ZSTD_freeDCtx); }

// Feeds `in` through `zd` and hands each decoded piece to `sink`, stopping as
// soon as more than `size` bytes come out. Returns the bytes decoded.
template <typename Sink>
[[nodiscard]] std::expected<std::uint64_t, std::string> decode_stream(ZSTD_DCtx* zd, platform::InputFile& in,
                                                                      std::uint64_t size, Sink&& sink) {
    std::vector<char> input(ZSTD_DStreamInSize());
    std::vector<char> output(ZSTD_DStreamOutSize());
    std::uint64_t offset = 0;
    std::uint64_t written = 0;
    // Starting at 1 makes an empty input file fail as ending early instead of passing as zero
    // bytes of content.
    std::size_t pending = 1;  // 0 once a frame has ended with nothing held back
    for (;;) {
        auto n = in.read_at(offset, input.data(), input.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        offset += *n;
        ZSTD_inBuffer source{input.data(), *n, 0};
        // One piece of input can decode to more than the output buffer holds, so the decoder is
        // called again until the piece is used up.
        while (source.pos < source.size) {
            ZSTD_outBuffer out{output.data(), output.size(), 0};
            pending = ZSTD_decompressStream(zd, &out, &source);
            if (ZSTD_isError(pending)) return std::unexpected(std::string(ZSTD_getErrorName(pending)));
            // Tested before the sink sees the piece: with `size` 100 and 90 bytes written, a piece
            // of 20 is refused and the target stays at 90.
            if (written + out.pos > size) return std::unexpected(std::string("it holds more than the manifest's size"));
            if (auto w = sink(output.data(), out.pos); !w) return std::unexpected(w.error());
            written += out.pos;
        }
    }
    // Input that stops inside a frame leaves a nonzero hint from the last call. A further frame
    // after a finished one is decoded on into the same output.
    if (pending != 0) return std::unexpected(std::string("the compressed data ends early"));
    return written;
}

// Decodes into a new file at `target`, which must come out as `size` bytes of digest `sha256`.
[[nodiscard]] std::expected<void, std::string> decode_to_file(ZSTD_DCtx* zd, platform::InputFile& in,
                                                              const std::filesystem::path& target, std::uint64_t size,
                                                              const std::string& sha256) {
    // Nothing here removes the target after a failure, so on an error the caller must not use what
    // lies there.
    auto out = platform::create_file_no_follow(target);
    if (!out) return std::unexpected(out.error());
    crypto::Sha256 hash;
    // The digest is built from the same bytes, in the same order, that go to the file, which saves
    // reading the target again.
    auto written = decode_stream(zd, in, size, [&](const char* data, std::size_t n) {
        hash.update(data, n);
        return out->write_all(data, n);
    });
    if (!written) return std::unexpected(written.error());
    // decode_stream has already refused anything longer, so this catches content that is too
    // short.
    if (*written != size) return std::unexpected(fmt::format("{} bytes instead of {}", *written, size));
    // The digests are compared as text, so `sha256` must be written in the same letter case as
    // hex() gives.
    if (auto digest = hash.hex(); digest != sha256) {
        return std::unexpected(fmt::format("checksum mismatch: expected {}, got {}", sha256, digest));
    }
    // The result of closing is passed on because a write error may surface only then.
    return out->close();
}

}  // namespace

// The input and the context are obtained before decode_to_file creates the target, so failing to
// get either leaves no new file. The decoder keeps libzstd's default window limit here, unlike for
// patches.
std::expected<void, std::string> unpack_store_content(const std::filesystem::path& store_file,
                                                      const std::filesystem::path& target, std::uint64_t size,
                                                      const std::string& sha256) {
    auto in = platform::open_for_reading(store_file);
    if (!in) return std::unexpected(in.error());
    DCtx zd = make_dctx();
    if (!zd) return std::unexpected(std::string("Zstandard is not available"));
    return decode_to_file(zd.get(), *in, target, size, sha256);
}

std::expected<void, std::string> apply_store_patch(const std::filesystem::path& patch_file,
                                                   const std::filesystem::path& base_file,
                                                   const std::string& base_sha256, const std::filesystem::path& target,
                                                   std::uint64_t size, const std::string& sha256) {
    auto patch = platform::open_for_reading(patch_file);
    if (!patch) return std::unexpected(patch.error());
    auto base = platform::open_for_reading(base_file);
    if (!base) return std::unexpected(base.error());
    // Base and result count together: 600 MiB and 500 MiB make 1100 MiB and are refused, while a
    // sum of exactly 1024 MiB passes.
    if (base->size() + size > kPatchWindow) {
        return std::unexpected(fmt::format("the base and the result exceed {} bytes", kPatchWindow));
    }
    // The base is hashed as it is read into memory, so what the patch is applied
    // to is what was checked, whatever the record of installed files said.
    std::string reference;
    // The base may need close to 1 GiB in one block, so running out of memory is reported as an
    // ordinary error instead of an exception.
    try {
        reference.resize(static_cast<std::size_t>(base->size()));
    } catch (const std::bad_alloc&) {
        return std::unexpected(fmt::format("no memory for a base of {} bytes", base->size()));
    }
    crypto::Sha256 hash;
    std::uint64_t done = 0;
    // A read may return less than asked, so `done` moves by what arrived. The length was fixed by
    // the resize above; a read of zero bytes means the file shrank, and without that check the
    // loop would never end.
    while (done < reference.size()) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, reference.size() - done));
        auto n = base->read_at(done, reference.data() + done, want);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(std::string("the base file is shorter than it was"));
        hash.update(reference.data() + done, *n);
        done += *n;
    }
    // Checked before any decoding, so a wrong base is refused while no target exists yet.
    if (auto digest = hash.hex(); digest != base_sha256) {
        return std::unexpected(
            fmt::format("the installed file is not the patch's base: expected {}, got {}", base_sha256, digest));
    }
    DCtx zd = make_dctx();
    if (!zd) return std::unexpected(std::string("Zstandard is not available"));
    // libzstd's streaming decoder by default refuses windows above 128 MiB (log 27), so without
    // this, patches for large files would fail.
    ZSTD_DCtx_setParameter(zd.get(), ZSTD_d_windowLogMax, static_cast<int>(kPatchWindowLog));
    // The prefix is referenced, not copied, so `reference` must stay alive and unchanged until
    // decoding ends. It applies to the next frame only, which is why it is set right before the
    // patch is decoded.
    if (std::size_t r = ZSTD_DCtx_refPrefix(zd.get(), reference.data(), reference.size()); ZSTD_isError(r)) {
        return std::unexpected(std::string(ZSTD_getErrorName(r)));
    }
    return decode_to_file(zd.get(), *patch, target, size, sha256);
}

// The content's size is not known beforehand, so `limit` stands where the other functions pass an
// exact size: less is accepted, more is an error, and the text in memory cannot outgrow it.
std::expected<std::string, std::string> unpack_manifest(const std::filesystem::path& file, std::uint64_t limit) {
    auto in = platform::open_for_reading(file);
    if (!in) return std::unexpected(in.error());
    DCtx zd = make_dctx();
    if (!zd) return std::unexpected(std::string("Zstandard is not available"));
    std::string text;
    auto written = decode_stream(zd.get(), *in, limit, [&](const char* data, std::size_t n) {
        text.append(data, n);
        return std::expected<void, std::string>{};
    });
    if (!written) return std::unexpected(written.error());
    return text;
}

}  // namespace kestro::install
