// `kestro-release pack`: turns a build folder into a published release.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestro::release_tool {

inline constexpr const char* kAppDownloadName = "Kestro Ordune (Windows .zip)";
inline constexpr const char* kLauncherDownloadName = "Launcher (Windows .zip)";
inline constexpr const char* kLauncherEntryName = "kestro-launcher-win64.exe";
// Where the release service answers, below the base URL and in the release folder.
inline constexpr const char* kChannelAnswerPath = "api/channels/ordune/latest";

// A user who skipped a release or two still gets patches; each release more
// costs a patch of every changed file at each pack.
inline constexpr std::size_t kDefaultPatchReleases = 3;
inline constexpr std::size_t kMaxPatchReleases = 100;

struct PackOptions {
    std::filesystem::path build_dir;
    std::string version;
    std::string base_url;
    std::filesystem::path out_dir;
    std::optional<std::filesystem::path> launcher;  // the new launcher executable
    std::optional<std::string> launcher_version;
    std::optional<std::string> changelog_url;    // default: a page written into the release
    std::optional<std::string> mirror_base_url;  // mirrorUrl = the same path below it
    bool sha256 = true;                          // digest files and sha256Url
    bool top_folder = true;                      // wrap the build in "KestroOrdune-{version}/"
    std::optional<std::string> release_date;     // default: today, UTC, YYYY-MM-DD
    std::optional<std::string> summary;
    // Ed25519 private key files (one, or two during a rotation). With any, the
    // answer carries inline digests, "sequence" and "expires", and latest.sig is written last.
    std::vector<std::filesystem::path> sign_keys;
    int expires_days = 30;
    std::optional<std::filesystem::path> notes_file;  // Markdown or plain text for the changelog page
    std::optional<int> rollout;                       // percent of installations offered the release
    bool force = false;                               // replace a version already published with other content
    bool allow_unsigned = false;                      // publish unsigned into a folder published signed
    bool allow_foreign_launcher = false;              // a --launcher that is not a Windows x86-64 executable
    bool dry_run = false;                             // plan only, write nothing
    // Patches are made from each changed file's contents in this many latest
    // releases of the folder (the published one first); 0: none.
    std::size_t patch_releases = kDefaultPatchReleases;
};

// A file that pack writes or would write.
struct PlannedFile {
    std::string rel;         // relative to the release folder
    std::uint64_t size = 0;  // bytes; an upper bound when not exact
    bool exact = true;
};

// What a pack does, or would do with --dry-run.
struct PackOutcome {
    std::vector<std::string> written;  // empty for a dry run
    std::vector<PlannedFile> planned;  // what a dry run would write
    std::string lifted;                // the build's lone top folder that was lifted, if any
    std::size_t build_files = 0;
    std::uint64_t build_bytes = 0;
    // A launcher with the previously published version, updating by manifest:
    std::optional<std::string> previous_version;
    std::size_t previous_fetches = 0;  // store files it would fetch, a changed file's patch counted as one
    std::uint64_t previous_bytes = 0;  // their size (an upper bound for a new file's store file not yet written)
    bool previous_exact = true;
};

// Writes, below out_dir: files/KestroOrdune-{version}-Win64.zip (+ ".sha256"),
// the build's manifest files/KestroOrdune-{version}.manifest.json with the store
// files in files/store/ that earlier releases did not leave there, the launcher archive (+ ".sha256") when a launcher
// is given, the changelog page when no URL is given, the channel answer and, with sign_keys, its signature. Each file
// is replaced atomically, the answer last, so a server reading the folder never sees a half-made release. Returns the
// written paths relative to out_dir.
// Refuses, before anything is written, what launchers would fail on: see read_build
// and input_checks.hpp, a version already published with other content (unless
// force) and an unsigned pack into a signed folder (unless allow_unsigned).
[[nodiscard]] std::expected<PackOutcome, std::string> pack_release(const PackOptions& options);

// Where pack keeps each version's answer data (unsigned), for promote.
std::string release_record_rel(const std::string& version);

// True for a text usable as one file name and URL path segment: letters, digits,
// ".", "_", "+", "-", not starting with ".", at most 64 characters.
bool is_safe_version_text(const std::string& version);

}  // namespace kestro::release_tool
