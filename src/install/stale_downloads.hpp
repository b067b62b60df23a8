// Keeping the download folder to what an update can still use: partial
// downloads of other versions go when a download starts, everything goes
// after an install, and a version's own when the user skips it.
#pragma once

#include <filesystem>
#include <string>

namespace kestro::install {

// Removes every file of the download folder but the partial archive of
// `version` and its record; the store folder stays for an update by manifest.
void remove_other_downloads(const std::filesystem::path& downloads_dir, const std::string& version);

// Removes every file of the download folder and the store folder in it.
void remove_all_downloads(const std::filesystem::path& downloads_dir);

// Removes the partial archive of `version`, its record and its manifest.
void remove_downloads_of(const std::filesystem::path& downloads_dir, const std::string& version);

}  // namespace kestro::install
