// Making patches in Zstandard's patch mode: the earlier content as a prefix,
// long-distance matching, a window that spans the base and the new content.
#include "patch_store.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "atomic_file.hpp"
#include "content_store.hpp"
#include "crypto/sha256.hpp"
#include "pack.hpp"
#include "status.hpp"

namespace kestro::release_tool {

namespace fs = std::filesystem;

namespace {

// The optimal parsers squeeze small files a little more; on a large one they take
// ten times as long for the same patch (a 123 MB program: 2 s at level 9, 29 s
// at 13, 46 s and 5 % larger at 16), where matching over the long distance is what counts.
constexpr int kSmallPatchLevel = 19;
constexpr int kLargePatchLevel = 9;
constexpr std::uint64_t kLargeFile = 8 * 1024 * 1024;

// The whole content of a store file, when it is there and no larger than `limit`.
std::optional<std::string> unpack_store_file(const fs::path& file, std::uint64_t limit) {
    auto packed = read_text(file);
    if (!packed) return std::nullopt;
    const unsigned long long size = ZSTD_getFrameContentSize(packed->data(), packed->size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > limit) return std::nullopt;
    std::string content(static_cast<std::size_t>(size), '\0');
    const std::size_t got = ZSTD_decompress(content.data(), content.size(), packed->data(), packed->size());
    if (ZSTD_isError(got) || got != content.size()) return std::nullopt;
    return content;
}

}  // namespace

std::map<std::string, std::vector<EarlierFile>> earlier_release_files(const fs::path& out_dir,
                                                                      const std::string& version,
                                                                      std::size_t releases) {
    std::map<std::string, std::vector<EarlierFile>> files;
    if (releases == 0) return files;
    auto answer_text = read_text(out_dir / kChannelAnswerPath);
    if (!answer_text) return files;
    auto answer = nlohmann::json::parse(*answer_text, nullptr, /*allow_exceptions=*/false);
    if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_object()) return files;
    const auto& published = answer["data"].value("version", nlohmann::json());
    if (!published.is_string() || !is_safe_version_text(published.get<std::string>())) return files;
    // The published release is the one most users have; then whoever skipped releases.
    std::vector<std::string> versions{published.get<std::string>()};
    const auto in_folder = published_versions(out_dir);
    for (auto it = in_folder.rbegin(); it != in_folder.rend() && versions.size() < releases; ++it) {
        if (it->version != version && it->version != versions.front()) versions.push_back(it->version);
    }
    for (const auto& earlier : versions) {
        auto manifest_text = read_text(out_dir / fmt::format("files/KestroOrdune-{}.manifest.json", earlier));
        if (!manifest_text) continue;
        auto manifest = nlohmann::json::parse(*manifest_text, nullptr, /*allow_exceptions=*/false);
        if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) continue;
        for (const auto& f : manifest["files"]) {
            if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("sha256") ||
                !f["sha256"].is_string() || !f.contains("size") || !f["size"].is_number_unsigned()) {
                continue;
            }
            auto& bases = files[f["path"].get<std::string>()];
            const EarlierFile base{f["sha256"].get<std::string>(), f["size"].get<std::uint64_t>()};
            // A content two releases share is one base: its patch is made once.
            if (std::none_of(bases.begin(), bases.end(),
                             [&](const EarlierFile& b) { return b.sha256 == base.sha256; })) {
                bases.push_back(base);
            }
        }
    }
    return files;
}

std::expected<std::optional<WrittenPatch>, std::string> write_patch(const fs::path& out_dir, const EarlierFile& base,
                                                                    const fs::path& file, const std::string& target,
                                                                    std::uint64_t stored_size, bool write) {
    std::error_code ec;
    const std::uint64_t target_size = fs::file_size(file, ec);
    if (ec) return std::unexpected(fmt::format("cannot read {}: {}", file.string(), ec.message()));
    const auto window_log = patch_window_log(base.size, target_size, kMaxPatchWindowLog);
    if (!window_log) return std::nullopt;
    WrittenPatch patch{fmt::format("{}/{}-{}.zst", kPatchDir, base.sha256, target), 0, false};
    const fs::path path = out_dir / patch.rel;
    if (fs::exists(path, ec)) {
        patch.size = fs::file_size(path, ec);
        if (ec) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), ec.message()));
        return patch;
    }
    auto reference = unpack_store_file(out_dir / kStoreDir / (base.sha256 + ".zst"), base.size);
    if (!reference || reference->size() != base.size) return std::nullopt;  // the store no longer has it
    auto content = read_text(file);
    if (!content || content->size() != target_size) {
        return std::unexpected(fmt::format("cannot read {}", file.string()));
    }

    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> zc(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!zc) return std::unexpected(std::string("cannot start Zstandard"));
    ZSTD_CCtx_setParameter(zc.get(), ZSTD_c_compressionLevel,
                           target_size < kLargeFile ? kSmallPatchLevel : kLargePatchLevel);
    ZSTD_CCtx_setParameter(zc.get(), ZSTD_c_windowLog, static_cast<int>(*window_log));
    ZSTD_CCtx_setParameter(zc.get(), ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(zc.get(), ZSTD_c_contentSizeFlag, 1);
    if (std::size_t r = ZSTD_CCtx_refPrefix(zc.get(), reference->data(), reference->size()); ZSTD_isError(r)) {
        return std::unexpected(fmt::format("cannot make a patch for {}: {}", file.string(), ZSTD_getErrorName(r)));
    }
    std::string out(ZSTD_compressBound(content->size()), '\0');
    const std::size_t n = ZSTD_compress2(zc.get(), out.data(), out.size(), content->data(), content->size());
    if (ZSTD_isError(n)) {
        return std::unexpected(fmt::format("cannot make a patch for {}: {}", file.string(), ZSTD_getErrorName(n)));
    }
    // A patch costs the launcher a read of the base: only worth it when it saves much.
    if (n * 2 > stored_size) return std::nullopt;
    patch.size = n;
    if (!write) return patch;
    out.resize(n);
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
    // Its folder is synced with the store's, before the manifest names it.
    if (auto w = write_text(path, out, FolderSync::later); !w) return std::unexpected(w.error());
    patch.written = true;
    return patch;
}

std::optional<std::string> patch_problem(const fs::path& store, const std::string& base, const std::string& target,
                                         std::uint64_t size) {
    const fs::path file = store / "patches" / fmt::format("{}-{}.zst", base, target);
    auto patch = read_text(file);
    if (!patch) return fmt::format("{} is missing", file.string());
    if (patch->size() != size) return fmt::format("{} is not of the size the manifest says", file.string());
    auto reference = unpack_store_file(store / (base + ".zst"), std::uint64_t{1} << kMaxPatchWindowLog);
    if (!reference) return fmt::format("{} has no base in the store", file.string());
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> zd(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    const unsigned long long content = ZSTD_getFrameContentSize(patch->data(), patch->size());
    if (!zd || content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN ||
        content + reference->size() > (std::uint64_t{1} << kMaxPatchWindowLog)) {
        return fmt::format("{} is not a patch a launcher applies", file.string());
    }
    ZSTD_DCtx_setParameter(zd.get(), ZSTD_d_windowLogMax, static_cast<int>(kMaxPatchWindowLog));
    std::string out(static_cast<std::size_t>(content), '\0');
    std::size_t n = ZSTD_DCtx_refPrefix(zd.get(), reference->data(), reference->size());
    if (!ZSTD_isError(n)) n = ZSTD_decompressDCtx(zd.get(), out.data(), out.size(), patch->data(), patch->size());
    if (ZSTD_isError(n) || n != out.size() || crypto::sha256_hex(out) != target) {
        return fmt::format("{} does not give the content it is named for", file.string());
    }
    return std::nullopt;
}

}  // namespace kestro::release_tool
