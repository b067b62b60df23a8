// The record of what an update by manifest installed: each file's size,
// modification time and SHA-256, so the next update hashes only files that
// changed since. The record lives beside the instance, not in it, so the
// installed tree stays exactly the build.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "install/build_manifest.hpp"

namespace kestro::install {

struct RecordedFile {
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // the file system's modification time, in its own ticks
    std::string sha256;
};

// By manifest path.
using InstalledFiles = std::map<std::string, RecordedFile>;

// data_dir / "instances" / "snapshot-files.json"
std::filesystem::path installed_files_path(const std::filesystem::path& data_dir);

// The file's modification time as recorded, or nothing when it cannot be read.
std::optional<std::int64_t> modification_stamp(const std::filesystem::path& file);

// The record; empty when there is none or it cannot be read (every file is then hashed).
InstalledFiles read_installed_files(const std::filesystem::path& record);

// Records the files of `manifest` as they now lie in `instance`.
[[nodiscard]] std::expected<void, std::string> record_installed_files(const std::filesystem::path& record,
                                                                      const std::filesystem::path& instance,
                                                                      const BuildManifest& manifest);

}  // namespace kestro::install
