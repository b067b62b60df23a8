// SHA-256 of a file, as the release's checksum texts carry it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestro::release_tool {

// 64 lower-case hexadecimal characters, read in one pass.
[[nodiscard]] std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

}  // namespace kestro::release_tool
