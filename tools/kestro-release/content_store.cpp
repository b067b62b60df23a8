// Writing the manifest and the Zstandard content store of a release.
#include "content_store.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "atomic_file.hpp"
#include "crypto/sha256.hpp"
#include "patch_store.hpp"

namespace kestro::release_tool {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// High enough to make the store small, low enough to pack a large build in seconds.
constexpr int kCompressionLevel = 12;

// Packs a build into a store of compressed files named by digest, writes the manifest that lists
// them, and checks both again later. publish_manifest takes each file through store_file, which
// has compress_file hash and compress it in one pass, then adds patches against earlier releases.
// The manifest is written only after the store and patch folders are synced, so it does not name
// files that could still be lost. stored_size uses the same compression without writing, and
// check_manifest goes the other way, unpacking the store files through unpacked_digest and
// comparing them with the manifest.
struct StoredFile {
    std::uint64_t size = 0;
    std::string sha256;
    std::uint64_t stored = 0;  // the compressed size
    bool written = false;      // false: the store had it already
};

// Reads the file once: the bytes are hashed and compressed together into `out`
// (none: only counted).
[[nodiscard]] std::expected<StoredFile, std::string> compress_file(const fs::path& file, std::ostream* out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot open {}", file.string()));
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file, ec);
    if (ec) return std::unexpected(fmt::format("cannot read {}: {}", file.string(), ec.message()));

    crypto::Sha256 md;
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> zc(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!md.ok() || !zc) {
        return std::unexpected(std::string("cannot start SHA-256 or Zstandard"));
    }
    ZSTD_CCtx_setParameter(zc.get(), ZSTD_c_compressionLevel, kCompressionLevel);
    ZSTD_CCtx_setPledgedSrcSize(zc.get(), size);  // the frame then names the content size

    std::uint64_t read_total = 0;
    std::uint64_t stored = 0;
    std::vector<char> input(ZSTD_CStreamInSize());
    std::vector<char> output(ZSTD_CStreamOutSize());
    bool last = false;
    while (!last) {
        in.read(input.data(), static_cast<std::streamsize>(input.size()));
        // Only bad() means a read error here: the short read at the end of the file also sets the
        // fail bit, so testing the stream itself would refuse good files.
        if (in.bad()) return std::unexpected(fmt::format("cannot read {}", file.string()));
        auto got = static_cast<std::size_t>(in.gcount());
        // A short read marks the end. With a buffer of 131072 bytes, a file of 262144 bytes takes
        // a third read of 0 bytes, and that empty round is what ends the frame; an empty file ends
        // its frame in the first round.
        last = got < input.size();
        read_total += got;
        md.update(input.data(), got);
        ZSTD_inBuffer source{input.data(), got, 0};
        const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
        for (;;) {
            ZSTD_outBuffer sink{output.data(), output.size(), 0};
            std::size_t left = ZSTD_compressStream2(zc.get(), &sink, &source, mode);
            if (ZSTD_isError(left)) {
                return std::unexpected(fmt::format("cannot compress {}: {}", file.string(), ZSTD_getErrorName(left)));
            }
            if (out) out->write(output.data(), static_cast<std::streamsize>(sink.pos));
            stored += sink.pos;
            // Before the last block it is enough that the input is consumed, as Zstandard may hold
            // output back. On the last one the loop runs until nothing is left to flush, or the
            // frame would be cut off.
            if (last ? left == 0 : source.pos == source.size) break;
        }
    }
    // The size taken before reading goes into the manifest beside the digest, so both must
    // describe the same bytes.
    if (read_total != size) return std::unexpected(fmt::format("{} changed while it was being packed", file.string()));
    return StoredFile{size, md.hex(), stored, false};
}

// Compresses the file into a partial file, which takes the digest's name unless
// the store has it already.
[[nodiscard]] std::expected<StoredFile, std::string> store_file(const fs::path& store, const fs::path& file) {
    fs::path partial = partial_name(store / "store-file");
    std::error_code ec;
    auto fail = [&](std::string text) {
        fs::remove(partial, ec);
        return std::unexpected(std::move(text));
    };
    std::expected<StoredFile, std::string> compressed;
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        compressed = compress_file(file, &out);
        if (!compressed) return fail(compressed.error());
        // Buffered bytes may fail only when they reach the disk, so the stream is flushed before
        // it is tested. The block then closes the file before it gets its final name.
        out.flush();
        if (!out) return fail(fmt::format("cannot write {}", partial.string()));
    }
    StoredFile result = *compressed;
    fs::path target = store / (result.sha256 + ".zst");
    // Named by content: a file already there holds these bytes (each one was
    // committed whole), and keeping it leaves what earlier releases point at alone.
    if (fs::exists(target, ec)) {
        // Replaces the count just made: the manifest must give the length of the file that lies in
        // the store, and that one may have been compressed with another level or library version.
        result.stored = fs::file_size(target, ec);
        if (ec) return fail(fmt::format("cannot read {}: {}", target.string(), ec.message()));
        fs::remove(partial, ec);
        return result;
    }
    // Thousands in a large build: the store folder is synced once, before the manifest names them.
    if (auto committed = commit(partial, target, FolderSync::later); !committed) {
        return std::unexpected(committed.error());
    }
    result.written = true;
    return result;
}

// The SHA-256 of a store file's content and its length, or a problem.
[[nodiscard]] std::expected<std::pair<std::string, std::uint64_t>, std::string> unpacked_digest(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{} is missing", file.string()));
    crypto::Sha256 md;
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> zd(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!md.ok() || !zd) {
        return std::unexpected(std::string("cannot start SHA-256 or Zstandard"));
    }
    std::vector<char> input(ZSTD_DStreamInSize());
    std::vector<char> output(ZSTD_DStreamOutSize());
    std::uint64_t size = 0;
    // Starts above zero so that an empty file, for which the decoder is never called, counts as
    // ending early. Zstandard returns 0 once a frame is fully decoded and flushed, so a truncated
    // file leaves another value here.
    std::size_t pending = 1;
    while (in) {
        in.read(input.data(), static_cast<std::streamsize>(input.size()));
        ZSTD_inBuffer source{input.data(), static_cast<std::size_t>(in.gcount()), 0};
        while (source.pos < source.size) {
            ZSTD_outBuffer sink{output.data(), output.size(), 0};
            pending = ZSTD_decompressStream(zd.get(), &sink, &source);
            if (ZSTD_isError(pending)) {
                return std::unexpected(
                    fmt::format("{} is not Zstandard: {}", file.string(), ZSTD_getErrorName(pending)));
            }
            md.update(output.data(), sink.pos);
            size += sink.pos;
        }
    }
    if (pending != 0) return std::unexpected(fmt::format("{} ends early", file.string()));
    return std::pair{md.hex(), size};
}

}  // namespace

// Falls back to a full compression of the file with no output stream, so a file new to the store
// costs as much time here as packing it does.
std::expected<std::uint64_t, std::string> stored_size(const fs::path& out_dir, const fs::path& file,
                                                      const std::string& sha256) {
    std::error_code ec;
    const fs::path target = out_dir / kStoreDir / (sha256 + ".zst");
    if (fs::exists(target, ec)) {
        const std::uint64_t size = fs::file_size(target, ec);
        if (ec) return std::unexpected(fmt::format("cannot read {}: {}", target.string(), ec.message()));
        return size;
    }
    auto compressed = compress_file(file, nullptr);
    if (!compressed) return std::unexpected(compressed.error());
    return compressed->stored;
}

// A missing file, a wrong digest or a wrong form ends the check with that one problem, since the
// entries could not be relied on. After that, problems are collected entry by entry, so one
// damaged store file does not hide the next.
std::vector<std::string> check_manifest(const fs::path& manifest_file, const std::string& sha256) {
    std::error_code ec;
    if (!fs::is_regular_file(manifest_file, ec)) return {fmt::format("{} is missing", manifest_file.string())};
    std::ifstream in(manifest_file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string expected = sha256;
    // Lets a digest written in capitals match the computed one.
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (crypto::sha256_hex(text) != expected)
        return {fmt::format("{} does not match its manifestSha256", manifest_file.string())};
    nlohmann::json manifest = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (manifest.is_discarded() || !manifest.is_object() || manifest.value("format", 0) != kManifestFormat ||
        !manifest.contains("files") || !manifest["files"].is_array()) {
        return {fmt::format("{} is not a manifest of format {}", manifest_file.string(), kManifestFormat)};
    }
    std::vector<std::string> problems;
    const fs::path store = manifest_file.parent_path() / "store";
    for (const auto& f : manifest["files"]) {
        if (!f.is_object() || !f.contains("sha256") || !f["sha256"].is_string() || !f.contains("size") ||
            !f["size"].is_number_unsigned() || !f.contains("storedSize") || !f["storedSize"].is_number_unsigned()) {
            problems.push_back(fmt::format("{}: a file without sha256, size or storedSize", manifest_file.string()));
            continue;
        }
        fs::path file = store / (f["sha256"].get<std::string>() + ".zst");
        auto unpacked = unpacked_digest(file);
        if (!unpacked) {
            problems.push_back(unpacked.error());
        } else if (unpacked->first != f["sha256"] || unpacked->second != f["size"] ||
                   fs::file_size(file, ec) != f["storedSize"]) {
            problems.push_back(fmt::format("{} does not hold what the manifest says", file.string()));
        }
        // The list is optional, as publish_manifest leaves it out when a file has no patch. It is
        // examined even when the store file above was found wrong.
        if (!f.contains("patches")) continue;
        if (!f["patches"].is_array()) {
            problems.push_back(fmt::format("{}: patches that are not a list", manifest_file.string()));
            continue;
        }
        for (const auto& p : f["patches"]) {
            if (!p.is_object() || !p.contains("base") || !p["base"].is_string() || !p.contains("size") ||
                !p["size"].is_number_unsigned()) {
                problems.push_back(fmt::format("{}: a patch without base or size", manifest_file.string()));
                continue;
            }
            if (auto problem = patch_problem(store, p["base"], f["sha256"], p["size"])) problems.push_back(*problem);
        }
    }
    return problems;
}

// Any failure returns before the manifest is written or replaced, apart from a failure to write or
// compress the manifest itself. Store files added until then stay, and a repeated run finds them
// by digest and keeps them. The written list therefore names only what this run added, with the
// manifest and its compressed form last.
std::expected<PublishedManifest, std::string> publish_manifest(const fs::path& out_dir, const std::string& version,
                                                               const std::vector<ZipSource>& build,
                                                               std::size_t patch_releases) {
    const fs::path store = out_dir / kStoreDir;
    std::error_code ec;
    fs::create_directories(store, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", store.string(), ec.message()));

    PublishedManifest published;
    // Read before this release's answer replaces the earlier one.
    const auto earlier = earlier_release_files(out_dir, version, patch_releases);
    ojson directories = ojson::array();
    ojson files = ojson::array();
    for (const auto& entry : build) {
        if (entry.file.empty()) {
            // An entry without a source file is a folder; its closing slash is dropped, so
            // "plugins/" is listed as "plugins".
            directories.push_back(entry.name.substr(0, entry.name.size() - 1));
            continue;
        }
        auto stored = store_file(store, entry.file);
        if (!stored) return std::unexpected(stored.error());
        if (stored->written) published.written.push_back(fmt::format("{}/{}.zst", kStoreDir, stored->sha256));
        ojson f = ojson::object();
        f["path"] = entry.name;
        f["size"] = stored->size;
        f["sha256"] = stored->sha256;
        // One execute bit for owner, group or others is enough: 0755 & 0111 is 0111 and gives
        // true, 0644 & 0111 is 0 and gives false.
        f["executable"] = (entry.mode & 0111) != 0;
        f["storedSize"] = stored->stored;
        ojson patches = ojson::array();
        if (auto was = earlier.find(entry.name); was != earlier.end()) {
            for (const EarlierFile& base : was->second) {
                if (base.sha256 == stored->sha256) continue;  // unchanged since that release
                auto patch = write_patch(out_dir, base, entry.file, stored->sha256, stored->stored);
                if (!patch) return std::unexpected(patch.error());
                // An empty result is not a failure: there is no patch for this base, and the
                // manifest does not mention it.
                if (!*patch) continue;
                if ((*patch)->written) published.written.push_back((*patch)->rel);
                patches.push_back(ojson{{"base", base.sha256}, {"size", (*patch)->size}});
            }
        }
        if (!patches.empty()) f["patches"] = std::move(patches);
        files.push_back(std::move(f));
    }
    // store_file left the syncing of its renames to this point. The patch folder may not exist,
    // for instance when no release has had a patch.
    for (const fs::path& dir : {store, out_dir / kPatchDir}) {
        if (!fs::is_directory(dir, ec)) continue;
        if (auto synced = sync_folder(dir); !synced) return std::unexpected(synced.error());
    }
    ojson manifest = ojson::object();
    manifest["format"] = kManifestFormat;
    manifest["version"] = version;
    manifest["directories"] = std::move(directories);
    manifest["files"] = std::move(files);
    std::string text;
    // dump throws on text that is not valid UTF-8, such as a file name in another encoding; it
    // becomes an ordinary failure here.
    try {
        text = manifest.dump(1) + "\n";
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("cannot write the manifest: {}", e.what()));
    }
    published.rel = fmt::format("files/KestroOrdune-{}.manifest.json", version);
    if (auto w = write_text(out_dir / published.rel, text); !w) return std::unexpected(w.error());
    published.written.push_back(published.rel);
    published.sha256 = crypto::sha256_hex(text);
    // The same bytes compressed, for launchers that know the key: a fifth of the size.
    std::string packed(ZSTD_compressBound(text.size()), '\0');
    const std::size_t n = ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 19);
    if (ZSTD_isError(n)) return std::unexpected(fmt::format("cannot compress the manifest: {}", ZSTD_getErrorName(n)));
    // Cuts the buffer to the real length before it is written and hashed; otherwise the unused
    // zero bytes would become part of the file and its digest.
    packed.resize(n);
    published.zst_rel = published.rel + ".zst";
    if (auto w = write_text(out_dir / published.zst_rel, packed); !w) return std::unexpected(w.error());
    published.written.push_back(published.zst_rel);
    published.zst_sha256 = crypto::sha256_hex(packed);
    return published;
}

}  // namespace kestro::release_tool
