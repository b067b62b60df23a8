// The download stage of an install: the application archive fetched into the
// launcher's private download folder, continued where an earlier attempt
// stopped, and checked against the digest when one is known in advance.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "domain/release_types.hpp"
#include "download/download.hpp"

namespace kestro::install {

// Fails unless `version` (outside input) gives file names that every system keeps
// as written once archive_path_for has replaced its spaces and slashes: valid
// UTF-8, no control character, none of < > : " | ? * (Windows refuses them, and
// ':' would name an alternate data stream). Such a version is refused rather than
// changed, so two releases never share an archive name.
[[nodiscard]] std::expected<void, std::string> check_version_for_file_name(std::string_view version);

// downloads_dir / "KestroLauncher-{version}.zip", the version's spaces, slashes
// and backslashes replaced by "-" so the name stays one file name. The version
// must have passed check_version_for_file_name.
std::filesystem::path archive_path_for(const std::filesystem::path& downloads_dir, const std::string& version);

// Creates `dir` (the download folder) readable and writable by this user only, unless it is
// there as a directory itself; a link or file in its place is removed first (never its target).
[[nodiscard]] std::expected<void, std::string> make_download_folder(const std::filesystem::path& dir);

// Why no archive came: the user cancelled, or it failed with the whole text the
// window shows ("Download failed: ..." or "Installation failed: ..."). The install
// flow turns it into its message.
struct FetchFailure {
    enum class Kind { Cancelled, Failed };
    Kind kind = Kind::Failed;
    std::string message;  // empty when cancelled

    bool operator==(const FetchFailure&) const = default;
};

// The archive on disk, complete and (when a digest is known) verified; or why not.
// A failed download keeps its partial file for the next attempt unless it was
// cancelled or ran out of disk space; those of other versions go as it starts.
[[nodiscard]] std::expected<std::filesystem::path, FetchFailure> fetch_archive(
    const domain::ApiDownload& download, const std::string& version, const std::filesystem::path& downloads_dir,
    const std::atomic<bool>& cancel, const download::ProgressCallback& progress,
    const download::DownloadLimits& limits = {});

}  // namespace kestro::install
