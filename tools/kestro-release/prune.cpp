// Removing the files of versions that are no longer kept.
#include "prune.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "atomic_file.hpp"
#include "content_store.hpp"
#include "pack.hpp"
#include "patch_store.hpp"
#include "signing.hpp"
#include "status.hpp"

namespace kestro::release_tool {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Clears a release folder by mark and sweep. The first half picks the versions to keep and
// gathers, from the channel answer, the records and the manifests, the names of files, store
// digests and patches they need. The second half walks the folders and removes what matches the
// tool's own naming patterns and is not in those sets. Collecting has to be complete before the
// first removal, because a name missing from a set means a deleted file; an unreadable manifest of
// a kept version therefore stops the run while the folder is still whole.
bool is_store_digest(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Every digest a document names, wherever: a store file named by one is needed,
// whatever the key that names it.
void collect_digests(const json& value, std::set<std::string>& out) {
    // Matching by shape errs towards keeping: a 64-digit hex string that is no store file matches
    // nothing in the folder and does no harm.
    if (value.is_string() && is_store_digest(value.get<std::string>())) out.insert(value.get<std::string>());
    if (value.is_structured()) {
        // Iterating an object yields its values, so digests used as keys are not collected.
        for (const auto& item : value) collect_digests(item, out);
    }
}

// The patches a manifest lists, by their names below store/patches/.
void collect_patches(const json& manifest, std::set<std::string>& out) {
    if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) return;
    for (const auto& f : manifest["files"]) {
        if (!f.is_object() || !f.contains("sha256") || !f["sha256"].is_string() || !f.contains("patches") ||
            !f["patches"].is_array()) {
            continue;
        }
        for (const auto& p : f["patches"]) {
            if (p.is_object() && p.contains("base") && p["base"].is_string()) {
                // Has to give the same {base}-{target}.zst form that the sweep compares whole
                // names with; the target is the digest of the file the patch produces.
                out.insert(fmt::format("{}-{}.zst", p["base"].get<std::string>(), f["sha256"].get<std::string>()));
            }
        }
    }
}

// The file names below files/ that an answer's data names.
void collect_files(const json& data, std::set<std::string>& out) {
    // contains() is false for anything but an object, so a record that parsed as an array or a
    // number simply adds no names.
    if (!data.contains("downloads") || !data["downloads"].is_array()) return;
    for (const auto& d : data["downloads"]) {
        if (!d.is_object()) continue;
        for (const char* key : {"url", "sha256Url", "manifestUrl", "manifestZstUrl"}) {
            if (d.contains(key) && d[key].is_string()) {
                // Just the last segment of the URL counts, so the host and folders in it do not
                // matter. The result is compared with bare names from files/.
                out.insert(published_file(fs::path(), d[key].get<std::string>()).filename().string());
            }
        }
    }
}

// Unreadable and unparsable files both give nullopt; a caller that must tell a missing file from a
// broken one checks for existence itself.
std::optional<json> read_json(const fs::path& file) {
    auto text = read_text(file);
    if (!text) return std::nullopt;
    json value = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> prune_release(const fs::path& dir, std::size_t keep,
                                                                   bool dry_run) {
    auto answer = read_json(dir / kChannelAnswerPath);
    if (!answer || !answer->is_object() || !answer->contains("data") || !(*answer)["data"].is_object()) {
        return std::unexpected(
            fmt::format("{} has no readable channel answer: prune keeps what it names, so it "
                        "does not run without one",
                        dir.string()));
    }
    const json& current = (*answer)["data"];
    auto versions = published_versions(dir);
    std::set<std::string> kept;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        // Relies on the list running from oldest to newest: with 5 versions and keep 2, indexes 3
        // and 4 stay. Adding on the left avoids the unsigned wrap that size() - keep would have
        // when keep exceeds the number of versions.
        if (i + keep >= versions.size()) kept.insert(versions[i].version);
    }
    // The version being offered stays even when it is older than the kept ones, as after a
    // promote, or when keep is 0.
    if (current.contains("version") && current["version"].is_string()) kept.insert(current["version"]);

    // What the kept versions need: their files, and every store file their manifests name.
    std::set<std::string> needed_files;
    std::set<std::string> needed_digests;
    std::set<std::string> needed_patches;
    // Taken from the answer directly, so its files are needed even if it carries no version text.
    collect_files(current, needed_files);
    for (const auto& version : kept) {
        // Derived from the version alone, so these stay even when the record is missing.
        for (std::string name : {fmt::format("KestroOrdune-{}-Win64.zip", version),
                                 fmt::format("KestroOrdune-{}-Win64.zip.sha256", version),
                                 fmt::format("KestroOrdune-{}.manifest.json", version),
                                 fmt::format("KestroOrdune-{}.manifest.json.zst", version),
                                 fmt::format("KestroOrdune-{}.release.json", version)}) {
            needed_files.insert(name);
        }
        // Adds names that the version does not give away, such as the launcher archive its
        // downloads point to.
        if (auto record = read_json(dir / release_record_rel(version))) collect_files(*record, needed_files);
        auto manifest = read_json(dir / "files" / fmt::format("KestroOrdune-{}.manifest.json", version));
        if (!manifest) {
            std::error_code ec;
            // A manifest that is absent names nothing and is passed over; one that exists but
            // cannot be parsed might name store files, which the sweep would then delete.
            if (fs::exists(dir / "files" / fmt::format("KestroOrdune-{}.manifest.json", version), ec)) {
                return std::unexpected(fmt::format(
                    "the manifest of kept version {} cannot be read, so the store files it needs are unknown; "
                    "nothing was removed",
                    version));
            }
            continue;
        }
        collect_digests(*manifest, needed_digests);
        collect_patches(*manifest, needed_patches);
    }

    std::vector<std::string> removed;
    auto remove = [&](const fs::path& file, std::string rel) -> std::expected<void, std::string> {
        std::error_code ec;
        // A dry run skips the deletion through the short circuit but still records the name, so
        // both modes build the list the same way. remove() returning false without an error means
        // the file was already gone, which is not a failure.
        if (!dry_run && !fs::remove(file, ec) && ec) {
            return std::unexpected(fmt::format("cannot remove {}: {}", file.string(), ec.message()));
        }
        removed.push_back(std::move(rel));
        return {};
    };
    std::set<std::string> removed_versions;
    std::error_code ec;
    // A missing folder sets ec, so the loop body does not run; the store and patch loops work the
    // same way.
    for (fs::directory_iterator it(dir / "files", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!it->is_regular_file() || needed_files.contains(name)) continue;
        bool ours =
            (name.starts_with("KestroOrdune-") &&
             (name.ends_with("-Win64.zip") || name.ends_with("-Win64.zip.sha256") || name.ends_with(".manifest.json") ||
              name.ends_with(".manifest.json.zst") || name.ends_with(".release.json"))) ||
            (name.starts_with("KestroLauncher-") &&
             (name.ends_with("-Windows-x64.zip") || name.ends_with("-Windows-x64.zip.sha256")));
        if (!ours) continue;
        if (name.ends_with("-Win64.zip")) {
            // 13 is the length of "KestroOrdune-" and 10 that of "-Win64.zip".
            // KestroOrdune-1.2.0-Win64.zip has 28 characters, which leaves 5 from position 13:
            // "1.2.0".
            removed_versions.insert(name.substr(13, name.size() - 13 - 10));
        }
        if (auto r = remove(it->path(), "files/" + name); !r) return std::unexpected(r.error());
    }
    // Changelog pages are found through the archives dropped above, so this has to follow the pass
    // over files/. Dry runs fill removed_versions too and list the same pages.
    for (const auto& version : removed_versions) {
        fs::path page = dir / "changelog" / (version + ".html");
        if (fs::exists(page, ec)) {
            if (auto r = remove(page, fmt::format("changelog/{}.html", version)); !r) return std::unexpected(r.error());
        }
    }
    for (fs::directory_iterator it(dir / kStoreDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Only the store's own files, named by their content's digest: anything else is not ours to judge.
        if (!name.ends_with(".zst") || !is_store_digest(name.substr(0, name.size() - 4))) continue;
        // The 4 characters cut off are ".zst"; what is left is compared with the digests collected
        // from kept manifests.
        if (needed_digests.contains(name.substr(0, name.size() - 4))) continue;
        if (auto r = remove(it->path(), fmt::format("{}/{}", kStoreDir, name)); !r) return std::unexpected(r.error());
    }
    for (fs::directory_iterator it(dir / kPatchDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Only patches named {base}-{target}.zst by their contents' digests.
        const bool ours = name.size() == 64 + 1 + 64 + 4 && name[64] == '-' && name.ends_with(".zst") &&
                          is_store_digest(name.substr(0, 64)) && is_store_digest(name.substr(65, 64));
        // Whole names are compared, not single digests: a patch towards a file that is still kept
        // goes when no kept manifest lists its base.
        if (!ours || !it->is_regular_file() || needed_patches.contains(name)) continue;
        if (auto r = remove(it->path(), fmt::format("{}/{}", kPatchDir, name)); !r) return std::unexpected(r.error());
    }
    // Directory order is unspecified; sorting makes the result independent of it.
    std::sort(removed.begin(), removed.end());
    return removed;
}

}  // namespace kestro::release_tool
