// Archive extraction: ZIP by our own reader, tar.gz through libarchive.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestro::archive {

// Chooses the kind from the lower-cased path: .zip, .tar.gz or .tgz.
[[nodiscard]] std::expected<void, std::string> extract_archive(const std::filesystem::path& archive,
                                                               const std::filesystem::path& destination);
// ZIP entries are written by up to `threads` threads (0: as many as the archive's size
// makes worth it, at most one per core). Entries are checked first; the failure
// reported is the one of the lowest entry index, and every entry before it is on disk
// (entries after it may be too).
[[nodiscard]] std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                                           const std::filesystem::path& destination,
                                                           unsigned threads = 0);
[[nodiscard]] std::expected<void, std::string> extract_tar_gz(const std::filesystem::path& archive,
                                                              const std::filesystem::path& destination);

}  // namespace kestro::archive
