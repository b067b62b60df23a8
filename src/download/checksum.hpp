// SHA-256 verification of a file against an expected hexadecimal digest, and
// fetching that digest from a checksum URL.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestro::download {

// 64 lower-case hex characters of the file's SHA-256, read in one pass.
[[nodiscard]] std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

// Success when the trimmed expected text equals the file's digest (ASCII case ignored).
[[nodiscard]] std::expected<void, std::string> verify_sha256(const std::filesystem::path& path,
                                                             std::string_view expected);

// The checksum URL's body, trimmed of Unicode white space.
[[nodiscard]] std::expected<std::string, std::string> fetch_checksum(
    const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kestro::download
