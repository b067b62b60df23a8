// Archive extraction: ZIP by our own reader, tar.gz through libarchive.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestro::install {

// Chooses the kind from the lower-cased path: .zip, .tar.gz or .tgz.
[[nodiscard]] std::expected<void, std::string> extract_archive(const std::filesystem::path& archive,
                                                               const std::filesystem::path& destination);
[[nodiscard]] std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                                           const std::filesystem::path& destination);
[[nodiscard]] std::expected<void, std::string> extract_tar_gz(const std::filesystem::path& archive,
                                                              const std::filesystem::path& destination);

}  // namespace kestro::install
