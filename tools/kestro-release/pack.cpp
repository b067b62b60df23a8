// `kestro-release pack`: archives, digests, changelog page and the channel answer.
#include "pack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "atomic_file.hpp"
#include "build_tree.hpp"
#include "changelog_page.hpp"
#include "content_store.hpp"
#include "crypto/sha256.hpp"
#include "input_checks.hpp"
#include "patch_store.hpp"
#include "signing.hpp"
#include "zip_writer.hpp"

namespace kestro::release_tool {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Builds this large get a line on standard error for each slow step.
constexpr std::uint64_t kProgressBytes = 64ull << 20;

// "base//" becomes "base", so the single "/" that join_url puts in never doubles one the caller
// typed. A text of nothing but slashes ends up empty.
std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Uses gmtime_r rather than local time, so a pack run near midnight gets the same date on any
// machine. The result, with its terminator, must fit the 32-byte buffer; "%Y-%m-%d" needs 11
// bytes.
std::string utc_text(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, format, &tm);
    return buffer;
}

// The zip grows under a partial name and takes the target name only in commit, so a failed
// write_zip doesn't touch an archive already at the target. The leftover partial is then deleted,
// and a failure of that deletion is dropped in favour of the write's own error.
[[nodiscard]] std::expected<void, std::string> write_archive(const fs::path& target,
                                                             const std::vector<ZipSource>& entries) {
    fs::path partial = partial_name(target);
    auto written = write_zip(partial, entries);
    if (!written) {
        std::error_code ec;
        fs::remove(partial, ec);
        return written;
    }
    return commit(partial, target);
}

// Compares whole path components, not characters: "/a/bc" is not inside "/a/b", while "/a/b/c" is.
// A path counts as inside itself, because outer is then used up as well. Both paths must already
// be in canonical form, since ".." and symlinks are not resolved here.
bool is_inside(const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

// What the channel answer says about one archive. The publish lambda fills the fields up to the
// inline digest; the manifest fields are set afterwards, and only for the application. A field
// left unset simply has no key in the answer.
struct Published {
    std::string url;
    std::optional<std::string> mirror_url;
    std::optional<std::string> sha256_url;
    std::optional<std::string> sha256;  // inline, in a signed answer
    // The build file by file (every pack writes it), for launchers that update by delta.
    std::optional<std::string> manifest_url;
    std::optional<std::string> manifest_mirror_url;
    std::optional<std::string> manifest_sha256;
    std::optional<std::string> manifest_zst_url;
    std::optional<std::string> manifest_zst_sha256;
};

std::string join_url(const std::string& base, const std::string& rel) { return base + "/" + rel; }

// pack_release builds the same file name by hand when it publishes, so the two must change
// together. Otherwise check_not_republished and plan_files would look for an archive that is never
// written.
std::string archive_rel(const std::string& version) { return fmt::format("files/KestroOrdune-{}-Win64.zip", version); }
std::string manifest_rel(const std::string& version) {
    return fmt::format("files/KestroOrdune-{}.manifest.json", version);
}

// Returns the first failure found and writes nothing. Later code leans on what passes here: it
// dereferences launcher_version whenever launcher is set, and puts the version into file names
// without checking it again.
[[nodiscard]] std::expected<void, std::string> validate(const PackOptions& o) {
    if (!is_safe_version_text(o.version)) {
        return std::unexpected(fmt::format(
            "version \"{}\" must be letters, digits, '.', '_', '+' or '-' (it names files and URLs)", o.version));
    }
    // The reverse is allowed: a launcher version without a launcher is announced in the answer,
    // but no launcher archive is published.
    if (o.launcher && !o.launcher_version) return std::unexpected(std::string("--launcher needs --launcher-version"));
    if (o.launcher_version) {
        if (auto ok = check_launcher_version(*o.launcher_version); !ok) return ok;
    }
    if (auto ok = check_base_url("--base-url", o.base_url); !ok) return ok;
    if (o.mirror_base_url) {
        if (auto ok = check_base_url("--mirror-base-url", *o.mirror_base_url); !ok) return ok;
    }
    if (o.release_date) {
        if (auto ok = check_release_date(*o.release_date); !ok) return ok;
    }
    std::error_code ec;
    if (!fs::is_directory(o.build_dir, ec)) {
        return std::unexpected(fmt::format("build folder {} is not a folder", o.build_dir.string()));
    }
    if (o.launcher && !fs::is_regular_file(*o.launcher, ec)) {
        return std::unexpected(fmt::format("launcher {} is not a file", o.launcher->string()));
    }
    if (o.launcher && !o.allow_foreign_launcher) {
        if (auto ok = check_windows_x64_executable(*o.launcher); !ok) return ok;
    }
    // The archive would otherwise swallow earlier releases, and itself.
    fs::path build = fs::canonical(o.build_dir, ec);
    // The release folder may not exist yet, which canonical would report as an error;
    // weakly_canonical resolves the part that exists and normalises the rest.
    fs::path out = fs::weakly_canonical(o.out_dir, ec);
    // With the build in "/w/build", both "/w/build/out" and "/w/build" itself are refused as
    // release folders. A build folder inside the release folder is accepted.
    if (!ec && is_inside(out, build)) {
        return std::unexpected(std::string("the release folder must not lie inside the build folder"));
    }
    for (const auto* text : {&o.version, &o.base_url}) {
        if (!is_valid_utf8(*text)) return std::unexpected(std::string("options must be valid UTF-8"));
    }
    if (o.patch_releases > kMaxPatchReleases) {
        return std::unexpected(
            fmt::format("--patch-releases needs a number of releases from 0 to {}", kMaxPatchReleases));
    }
    // Both ends are allowed: 1 and 3650 pass, 0 and 3651 do not.
    if (o.expires_days < 1 || o.expires_days > 3650) {
        return std::unexpected(std::string("--expires-days needs a number of days from 1 to 3650"));
    }
    // These are optional, so the unset ones are skipped. The JSON library throws when it dumps a
    // string that is not UTF-8, so bad text is turned away here, before any archive has been
    // written.
    for (const auto* text : {&o.changelog_url, &o.mirror_base_url, &o.release_date, &o.summary}) {
        if (*text && !is_valid_utf8(**text)) return std::unexpected(std::string("options must be valid UTF-8"));
    }
    return {};
}

// A file of the installed tree as the manifest describes it.
using ManifestFile = std::tuple<std::string, std::uint64_t, std::string, bool>;  // path, size, sha256, executable

// Sets keep both lists sorted, so the comparison doesn't depend on the order in which the folder
// was read or the manifest written. The executable flag is part of a file's tuple: changing only
// that flag already makes two trees differ.
struct TreeDescription {
    std::set<ManifestFile> files;
    std::set<std::string> directories;
    bool operator==(const TreeDescription&) const = default;
};

// The build's tree with each file's digest: what its manifest will say.
[[nodiscard]] std::expected<TreeDescription, std::string> describe(const BuildTree& tree, bool progress) {
    if (progress) {
        std::cerr << fmt::format("kestro-release: reading {} files ({:.1f} MB)\n", tree.files,
                                 static_cast<double>(tree.bytes) / 1e6);
    }
    TreeDescription d;
    for (const auto& e : tree.entries) {
        // An entry without a source file is a directory, and its name ends in "/". The slash is
        // cut, so "data/" is kept as "data", the form in which it is compared with a manifest's
        // directory list.
        if (e.file.empty()) {
            d.directories.insert(e.name.substr(0, e.name.size() - 1));
            continue;
        }
        auto digest = crypto::sha256_file(e.file);
        if (!digest) return std::unexpected(digest.error());
        std::error_code ec;
        // Any one of the owner, group or other execute bits is enough: mode 0755 gives true, 0644
        // gives false.
        d.files.emplace(e.name, fs::file_size(e.file, ec), *digest, (e.mode & 0111) != 0);
    }
    return d;
}

// A published manifest read back; nothing when it is missing or not one.
std::optional<TreeDescription> read_manifest(const fs::path& file) {
    auto text = read_text(file);
    if (!text) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value, which the next line treats
    // like a missing manifest.
    auto m = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (m.is_discarded() || !m.is_object() || !m.contains("files") || !m["files"].is_array()) return std::nullopt;
    TreeDescription d;
    for (const auto& f : m["files"]) {
        // One malformed record rejects the whole manifest, so a comparison never runs against a
        // partial tree. A size of -1 or 1.5 fails too, as neither is an unsigned integer.
        if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("sha256") ||
            !f["sha256"].is_string() || !f.contains("size") || !f["size"].is_number_unsigned()) {
            return std::nullopt;
        }
        // A missing or non-boolean "executable" counts as false rather than making the manifest
        // unreadable.
        bool exec = f.contains("executable") && f["executable"].is_boolean() && f["executable"].get<bool>();
        d.files.emplace(f["path"].get<std::string>(), f["size"].get<std::uint64_t>(), f["sha256"].get<std::string>(),
                        exec);
    }
    if (m.contains("directories") && m["directories"].is_array()) {
        for (const auto& dir : m["directories"]) {
            if (dir.is_string()) d.directories.insert(dir.get<std::string>());
        }
    }
    return d;
}

// Refuses to give a published version other content: launchers that installed it
// compare versions as text and would never fetch the new build.
[[nodiscard]] std::expected<void, std::string> check_not_republished(const PackOptions& o,
                                                                     const TreeDescription& build) {
    std::error_code ec;
    const fs::path archive = o.out_dir / archive_rel(o.version);
    const fs::path manifest = o.out_dir / manifest_rel(o.version);
    // Either file alone is enough to count the version as published. If only the archive is left,
    // there is no manifest to compare with and the pack is refused unless forced.
    if (!fs::exists(archive, ec) && !fs::exists(manifest, ec)) return {};
    auto published = read_manifest(manifest);
    // The same tree may be packed again under its version without --force, for example to change
    // the summary or the rollout.
    if (published && *published == build) return {};
    if (o.force) return {};
    return std::unexpected(
        fmt::format("version {} is already published in {} {}: launchers that installed it would never fetch this "
                    "build, since they compare versions as text. Publish it under a new version, or pass --force "
                    "to replace it",
                    o.version, o.out_dir.string(),
                    published ? "with other content" : "and its content cannot be compared (no readable manifest)"));
}

// The SHA-256 of the one file in a published launcher archive; nothing when it cannot be read.
std::optional<std::string> published_launcher_digest(const fs::path& zip) {
    // The deleter frees the reader on each return path. The entry read below belongs to the
    // reader, so it needs no freeing of its own.
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    crypto::Sha256 md;
    if (!a || !md.ok()) return std::nullopt;
    archive_read_support_format_zip(a.get());
    archive_entry* entry = nullptr;
    // Only the first entry's header is read, so the digest covers that entry's unpacked bytes.
    // Compression settings and timestamps of the zip therefore play no part in the comparison.
    if (archive_read_open_filename(a.get(), zip.c_str(), 65536) != ARCHIVE_OK ||
        archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
        return std::nullopt;
    }
    std::array<char, 65536> buffer;
    la_ssize_t got;
    // archive_read_data returns the bytes it delivered, 0 at the end of the entry and a negative
    // value on failure. The check after the loop keeps the digest of a half-read entry from being
    // returned.
    while ((got = archive_read_data(a.get(), buffer.data(), buffer.size())) > 0) {
        md.update(buffer.data(), static_cast<std::size_t>(got));
    }
    if (got < 0) return std::nullopt;
    return md.hex();
}

// The same for the launcher: launchers that updated to its version never fetch another executable of it.
[[nodiscard]] std::expected<void, std::string> check_launcher_not_republished(const PackOptions& o) {
    if (!o.launcher || o.force) return {};
    const fs::path zip = o.out_dir / "files" / fmt::format("KestroLauncher-{}-Windows-x64.zip", *o.launcher_version);
    std::error_code ec;
    if (!fs::exists(zip, ec)) return {};
    auto published = published_launcher_digest(zip);
    auto given = crypto::sha256_file(*o.launcher);
    // If either digest cannot be had, the launchers count as different and the pack is refused: an
    // unreadable archive is no proof that the executable is the same.
    if (published && given && *published == *given) return {};
    return std::unexpected(fmt::format(
        "launcher version {} is already published in {} with another executable: launchers that updated to it "
        "would never fetch this one. Give it a new --launcher-version, or pass --force to replace it",
        *o.launcher_version, o.out_dir.string()));
}

// What a launcher with `previous` installed would fetch from the store: a changed
// file's patch from its installed content where pack makes one, else its store file.
[[nodiscard]] std::expected<void, std::string> plan_previous_download(const PackOptions& o, const BuildTree& tree,
                                                                      const TreeDescription& build,
                                                                      PackOutcome& outcome) {
    // A missing or malformed earlier answer is not an error. A first release has none, so the
    // function then succeeds and leaves the outcome's figures untouched.
    auto text = read_text(o.out_dir / kChannelAnswerPath);
    if (!text) return {};
    auto answer = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("data") || !answer["data"].is_object() ||
        !answer["data"].contains("version") || !answer["data"]["version"].is_string()) {
        return {};
    }
    std::string previous = answer["data"]["version"].get<std::string>();
    auto installed = read_manifest(o.out_dir / manifest_rel(previous));
    if (!installed || !is_safe_version_text(previous)) return {};
    outcome.previous_version = previous;
    // Maps a path in the tree to its file on disk. The dry run needs it, because it compresses and
    // patches from the build itself rather than reading results from the store.
    std::map<std::string, fs::path> sources;
    for (const auto& e : tree.entries) {
        if (!e.file.empty()) sources.emplace(e.name, e.file);
    }
    std::map<std::string, std::uint64_t> fetched;  // by content, as a launcher fetches each once
    // Contents already settled by a patch. Another file with the same content adds nothing,
    // whether it is new or changed.
    std::set<std::string> by_patch;
    for (const auto& file : build.files) {
        const auto& [path, size, sha256, exec] = file;
        auto was = std::find_if(installed->files.begin(), installed->files.end(),
                                [&](const ManifestFile& f) { return std::get<0>(f) == path; });
        // "Changed" means the path was installed with another digest. A path that was not
        // installed is new instead; it has no base to patch from and can only come whole.
        const bool changed = was != installed->files.end() && std::get<2>(*was) != sha256;
        if (was != installed->files.end() && !changed && std::get<1>(*was) == size) continue;  // reused
        if (by_patch.contains(sha256)) continue;
        const bool first = !fetched.contains(sha256);
        // A new file whose content is already counted costs nothing more. A changed one is still
        // looked at, since its own base may give a patch cheaper than the whole file counted so
        // far. Say a new file puts content X at 400 bytes and a later changed file has a 50-byte
        // patch to X: X ends at 50. In the opposite order the by_patch check keeps it at 50.
        if (!changed && !first) continue;
        std::error_code ec;
        std::uint64_t whole = fs::file_size(o.out_dir / kStoreDir / (sha256 + ".zst"), ec);
        const bool in_store = !ec;
        if (!changed) {
            if (!in_store) {
                whole = size;  // not compressed yet: at most its size
                outcome.previous_exact = false;
            }
            fetched[sha256] = whole;
            continue;
        }
        // After a pack its patches lie in the store; a dry run weighs each as pack
        // would, against the whole store file's real size.
        const EarlierFile base{std::get<2>(*was), std::get<1>(*was)};
        std::optional<std::uint64_t> patch;
        if (!o.dry_run) {
            const auto patch_file = o.out_dir / kPatchDir / fmt::format("{}-{}.zst", base.sha256, sha256);
            // A patch file that is not there sets the error code and leaves patch empty, so the
            // whole store file is counted.
            if (auto patch_size = fs::file_size(patch_file, ec); !ec) patch = patch_size;
            if (!in_store) {
                whole = size;
                outcome.previous_exact = false;
            }
        } else {
            // Nothing has been stored yet in a dry run, so the whole size is worked out from the
            // build file. It replaces the size looked up above and is the figure the patch has to
            // beat.
            auto counted = stored_size(o.out_dir, sources.at(path), sha256);
            if (!counted) return std::unexpected(counted.error());
            whole = *counted;
            auto made = write_patch(o.out_dir, base, sources.at(path), sha256, whole, /*write=*/false);
            // Two levels of result: a failed call ends the plan, while a successful one holding
            // nothing means there is no patch for this pair.
            if (!made) return std::unexpected(made.error());
            if (*made) patch = (*made)->size;
        }
        // What a launcher takes: a patch smaller than the store file whose base and result fit its window.
        if (patch && *patch < whole && patch_window_log(base.size, size, kMaxPatchWindowLog)) {
            // Overwrites the whole-file size if an earlier path had already counted this content.
            fetched[sha256] = *patch;
            by_patch.insert(sha256);
        } else if (first) {
            fetched[sha256] = whole;
        }
    }
    // One entry per distinct content, so contents at 50 and 400 bytes give 450 bytes in 2 fetches,
    // however many paths share them. The sum is added to previous_bytes, so this must run once per
    // outcome; pack_release calls it either in the dry run or after the store is filled.
    for (const auto& [digest, bytes] : fetched) outcome.previous_bytes += bytes;
    outcome.previous_fetches = fetched.size();
    return {};
}

// Lists what a real pack would write, touching nothing. Sizes that are only known after
// compression are given as the unpacked size, or as 0 for generated files, and marked inexact.
void plan_files(const PackOptions& o, const BuildTree& tree, const TreeDescription& build, bool signing,
                PackOutcome& outcome) {
    auto add = [&](std::string rel, std::uint64_t size, bool exact) {
        outcome.planned.push_back({std::move(rel), size, exact});
    };
    add(archive_rel(o.version), tree.bytes, false);
    // 64 hex digits and a newline make 65 bytes, which is why this size is exact.
    if (o.sha256) add(archive_rel(o.version) + ".sha256", 65, true);
    add(manifest_rel(o.version), 0, false);
    std::set<std::string> new_contents;
    for (const auto& [path, size, sha256, exec] : build.files) {
        std::error_code ec;
        // Skips contents the store already holds and those listed a moment ago: two build files
        // with equal bytes give one store entry.
        if (fs::exists(o.out_dir / kStoreDir / (sha256 + ".zst"), ec) || !new_contents.insert(sha256).second) continue;
        add(fmt::format("{}/{}.zst", kStoreDir, sha256), size, false);
    }
    if (o.launcher) {
        std::error_code ec;
        std::string rel = fmt::format("files/KestroLauncher-{}-Windows-x64.zip", *o.launcher_version);
        add(rel, fs::file_size(*o.launcher, ec), false);
        if (o.sha256) add(rel + ".sha256", 65, true);
    }
    if (!o.changelog_url) add(fmt::format("changelog/{}.html", o.version), 0, false);
    add(release_record_rel(o.version), 0, false);
    add(kChannelAnswerPath, 0, false);
    if (signing) add(kChannelSignaturePath, 0, false);
}

// Removes the staging folder whichever way the pack ends.
struct StagingScope {
    ~StagingScope() { end_staging(); }
};

}  // namespace

// Without "/" and without a leading ".", a version can neither step out of its folder nor make a
// hidden file. "1.2.0-rc1" passes; "1/2", ".5" and a text of 65 characters do not. The ranges are
// spelled out so the locale has no say.
bool is_safe_version_text(const std::string& version) {
    if (version.empty() || version.size() > 64 || version.front() == '.') return false;
    return std::all_of(version.begin(), version.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '+' || c == '-';
    });
}

std::string release_record_rel(const std::string& version) {
    return fmt::format("files/KestroOrdune-{}.release.json", version);
}

// Runs in a fixed order: checks, the dry-run exit, the application archive, manifest and store,
// launcher, changelog page, release record, and the channel answer last. A failure before that
// last step leaves the channel on its earlier answer, so launchers are not sent to a half-written
// release.
std::expected<PackOutcome, std::string> pack_release(const PackOptions& o) {
    if (auto valid = validate(o); !valid) return std::unexpected(valid.error());
    std::string base = trim_trailing_slashes(o.base_url);
    std::optional<std::string> mirror;
    if (o.mirror_base_url) mirror = trim_trailing_slashes(*o.mirror_base_url);

    // Everything is checked before anything is written, so a refused pack leaves the folder as it was.
    auto keys = load_keys(o.sign_keys);
    if (!keys) return std::unexpected(keys.error());
    const bool signing = !keys->empty();
    std::error_code ec;
    // The signature file itself is the mark of a signed folder; no other setting records it.
    const bool signed_folder = fs::exists(o.out_dir / kChannelSignaturePath, ec);
    if (signed_folder && !signing && !o.allow_unsigned) {
        return std::unexpected(fmt::format(
            "{} is published signed ({} is there): an unsigned answer beside it makes every launcher built with "
            "release keys treat the service as unreachable. Pass --sign-key, or --unsigned to publish without "
            "signatures (the old signature is then removed)",
            o.out_dir.string(), kChannelSignaturePath));
    }
    // Stays 0 for an unsigned pack. The next number is worked out only when signing, so an
    // unsigned pack cannot fail on it.
    std::int64_t sequence = 0;
    if (signing) {
        auto next = next_sequence(o.out_dir);
        if (!next) return std::unexpected(next.error());
        sequence = *next;
    }
    std::optional<std::string> notes;
    // Read even when a changelog URL makes the page unnecessary, so an unreadable notes file
    // refuses the pack either way.
    if (o.notes_file) {
        notes = read_text(*o.notes_file);
        if (!notes) return std::unexpected(fmt::format("cannot read the notes file {}", o.notes_file->string()));
        if (!is_valid_utf8(*notes)) {
            return std::unexpected(fmt::format("the notes file {} is not UTF-8 text", o.notes_file->string()));
        }
    }

    auto tree = read_build(o.build_dir);
    if (!tree) return std::unexpected(tree.error());
    // The threshold is 67,108,864 bytes, compared with the unpacked size; a build of exactly that
    // size already reports progress.
    const bool progress = tree->bytes >= kProgressBytes;
    const auto started = std::chrono::steady_clock::now();
    auto description = describe(*tree, progress);
    if (!description) return std::unexpected(description.error());
    if (auto fresh = check_not_republished(o, *description); !fresh) return std::unexpected(fresh.error());
    if (auto fresh = check_launcher_not_republished(o); !fresh) return std::unexpected(fresh.error());

    PackOutcome outcome;
    outcome.lifted = tree->lifted;
    outcome.build_files = tree->files;
    outcome.build_bytes = tree->bytes;
    // Leaves before the first folder is created. The download estimate can still fail here, since
    // it compresses and patches in order to measure.
    if (o.dry_run) {
        if (auto planned = plan_previous_download(o, *tree, *description, outcome); !planned) {
            return std::unexpected(planned.error());
        }
        plan_files(o, *tree, *description, signing, outcome);
        return outcome;
    }

    // The archive of the installed tree inside one top folder, or, without one, the
    // build folder as it lies (a launcher lifts a lone folder itself).
    std::vector<ZipSource> entries;
    if (o.top_folder) {
        std::string top = fmt::format("KestroOrdune-{}/", o.version);
        // The entry for the top folder itself: no source file, and a name ending in "/". It
        // borrows the first entry's time, so the tree must not be empty.
        entries.push_back(ZipSource{top, {}, 0755, tree->entries.front().mtime});
        // Copies each entry on purpose. The manifest and the download plan below still need
        // tree->entries with paths relative to the installed tree, without the top folder.
        for (auto entry : tree->entries) {
            entry.name = top + entry.name;
            entries.push_back(std::move(entry));
        }
    } else {
        entries = tree->as_found;
    }

    for (const char* dir : {"files", "api/channels/ordune"}) {
        fs::create_directories(o.out_dir / dir, ec);
        if (ec) return std::unexpected(fmt::format("cannot create {}: {}", (o.out_dir / dir).string(), ec.message()));
    }
    if (auto staged = stage_partials_in(o.out_dir); !staged) return std::unexpected(staged.error());
    // Declared only once staging has begun, so each return from here on, failures included, ends
    // it. It must stay a named variable: a temporary would end the staging on this very line.
    StagingScope staging;
    // An alias into the outcome, so whatever is added here is returned with it.
    std::vector<std::string>& written = outcome.written;

    // Publishes one archive (and its digest) below files/.
    auto publish = [&](const std::string& file_name,
                       const std::vector<ZipSource>& entries) -> std::expected<Published, std::string> {
        std::string rel = "files/" + file_name;
        fs::path path = o.out_dir / "files" / file_name;
        if (auto w = write_archive(path, entries); !w) return std::unexpected(w.error());
        written.push_back(rel);
        Published p;
        p.url = join_url(base, rel);
        if (mirror) p.mirror_url = join_url(*mirror, rel);
        // Hashing reads the whole archive again, so it is skipped when neither a digest file nor a
        // signed answer will use the result.
        if (!o.sha256 && !signing) return p;
        // Hashes the file under its final name, so the digest describes the bytes actually
        // published.
        auto digest = crypto::sha256_file(path);
        if (!digest) return std::unexpected(digest.error());
        if (signing) p.sha256 = *digest;
        if (o.sha256) {
            if (auto w = write_text(o.out_dir / "files" / (file_name + ".sha256"), *digest + "\n"); !w) {
                return std::unexpected(w.error());
            }
            written.push_back(rel + ".sha256");
            p.sha256_url = join_url(base, rel + ".sha256");
        }
        return p;
    };

    if (progress) std::cerr << "kestro-release: writing the archive\n";
    // This name must match archive_rel, and must keep "Win64.zip" in it for the installer's
    // search.
    auto app = publish(fmt::format("KestroOrdune-{}-Win64.zip", o.version), entries);
    if (!app) return std::unexpected(app.error());
    if (progress) std::cerr << "kestro-release: writing the manifest and the store\n";
    // The manifest describes the tree an install of the archive gives.
    auto manifest = publish_manifest(o.out_dir, o.version, tree->entries, o.patch_releases);
    if (!manifest) return std::unexpected(manifest.error());
    written.insert(written.end(), manifest->written.begin(), manifest->written.end());
    // The earlier answer is still in place, and the store now holds every file and patch.
    if (auto planned = plan_previous_download(o, *tree, *description, outcome); !planned) {
        return std::unexpected(planned.error());
    }
    // Set on the application only. The launcher's Published keeps these empty, and its download
    // entry therefore has no manifest keys.
    app->manifest_url = join_url(base, manifest->rel);
    if (mirror) app->manifest_mirror_url = join_url(*mirror, manifest->rel);
    app->manifest_sha256 = manifest->sha256;
    app->manifest_zst_url = join_url(base, manifest->zst_rel);
    app->manifest_zst_sha256 = manifest->zst_sha256;

    std::optional<Published> launcher;
    if (o.launcher) {
        fs::directory_entry file(*o.launcher);
        // Executable whatever the source's mode: the staged launcher is started directly.
        std::vector<ZipSource> launcher_entries{{kLauncherEntryName, *o.launcher, 0755, mtime_of(file)}};
        auto p = publish(fmt::format("KestroLauncher-{}-Windows-x64.zip", *o.launcher_version), launcher_entries);
        if (!p) return std::unexpected(p.error());
        launcher = *p;
    }

    std::string summary = o.summary.value_or(fmt::format("Kestro Ordune {}", o.version));
    std::string changelog_url;
    if (o.changelog_url) {
        // A given URL is used as it stands, and no page is written.
        changelog_url = *o.changelog_url;
    } else {
        std::string rel = fmt::format("changelog/{}.html", o.version);
        fs::create_directories(o.out_dir / "changelog", ec);
        if (auto w = write_text(o.out_dir / rel, changelog_page(o.version, summary, notes)); !w) {
            return std::unexpected(w.error());
        }
        written.push_back(rel);
        changelog_url = join_url(base, rel);
    }

    // Optional fields that are unset are left out rather than written as null. The ordered JSON
    // type keeps the keys in the order assigned here.
    auto download = [](const char* name, const Published& p) {
        ojson d = ojson::object();
        d["os"] = "windows";
        d["name"] = name;
        d["url"] = p.url;
        if (p.mirror_url) d["mirrorUrl"] = *p.mirror_url;
        if (p.sha256_url) d["sha256Url"] = *p.sha256_url;
        if (p.sha256) d["sha256"] = *p.sha256;
        if (p.manifest_url) d["manifestUrl"] = *p.manifest_url;
        if (p.manifest_mirror_url) d["manifestMirrorUrl"] = *p.manifest_mirror_url;
        if (p.manifest_sha256) d["manifestSha256"] = *p.manifest_sha256;
        if (p.manifest_zst_url) d["manifestZstUrl"] = *p.manifest_zst_url;
        if (p.manifest_zst_sha256) d["manifestZstSha256"] = *p.manifest_zst_sha256;
        return d;
    };
    ojson data = ojson::object();
    data["version"] = o.version;
    data["release-date"] = o.release_date.value_or(utc_text("%Y-%m-%d"));
    data["summary"] = summary;
    // The application first: the installer takes the first URL holding "Win64.zip".
    data["downloads"] = ojson::array({download(kAppDownloadName, *app)});
    if (launcher) data["downloads"].push_back(download(kLauncherDownloadName, *launcher));
    if (o.launcher_version) data["launcherVersion"] = *o.launcher_version;
    data["changelogUrl"] = changelog_url;
    // A full rollout is expressed by leaving the key out, so 100 and no option give the same
    // answer; 25 is written, and so is 0.
    if (o.rollout && *o.rollout < 100) data["rollout"] = *o.rollout;
    // This version's answer as published, so promote can point the channel back at it.
    try {
        // dump throws on text that is not UTF-8; the catch turns that into the error result that
        // callers of this function expect.
        if (auto w = write_text(o.out_dir / release_record_rel(o.version), data.dump(2) + "\n"); !w) {
            return std::unexpected(w.error());
        }
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("cannot write the release record: {}", e.what()));
    }
    written.push_back(release_record_rel(o.version));

    // Must come after the release record, because data is moved away here. A null key pointer asks
    // for an unsigned answer.
    auto files =
        write_answer(o.out_dir, std::move(data), o.version, signing ? &*keys : nullptr, sequence, o.expires_days);
    if (!files) return std::unexpected(files.error());
    written.insert(written.end(), files->begin(), files->end());
    if (progress) {
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        std::cerr << fmt::format("kestro-release: packed {} in {:.1f} s\n", o.version, took.count());
    }
    return outcome;
}

}  // namespace kestro::release_tool
