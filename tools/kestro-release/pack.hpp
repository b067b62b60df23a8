// `kestro-release pack`: turns a build folder into a published release.
#pragma once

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
};

// Writes, below out_dir: files/KestroOrdune-{version}-Win64.zip (+ ".sha256"),
// the build's manifest files/KestroOrdune-{version}.manifest.json with the store
// files in files/store/ that earlier releases did not leave there, the launcher archive (+ ".sha256") when a launcher
// is given, the changelog page when no URL is given, the channel answer and, with sign_keys, its signature. Each file
// is replaced atomically, the answer last, so a server reading the folder never sees a half-made release. Returns the
// written paths relative to out_dir.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> pack_release(const PackOptions& options);

// True for a text usable as one file name and URL path segment: letters, digits,
// ".", "_", "+", "-", not starting with ".", at most 64 characters.
bool is_safe_version_text(const std::string& version);

}  // namespace kestro::release_tool
