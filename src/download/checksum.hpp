// SHA-256 verification of a file against an expected hexadecimal digest, and
// fetching that digest from a checksum URL.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "crypto/sha256.hpp"

namespace kestro::download {

// Success when the first white-space-separated word of the expected text equals
// `actual`, a digest as sha256_file gives it (ASCII case ignored), so "<digest>
// <file name>" as sha256sum writes it matches. A mismatch shows the whole trimmed
// text, lower-cased.
[[nodiscard]] std::expected<void, std::string> compare_sha256(std::string_view actual, std::string_view expected);

// compare_sha256 with the file's digest.
[[nodiscard]] std::expected<void, std::string> verify_sha256(const std::filesystem::path& path,
                                                             std::string_view expected);

// A digest text is 64 characters and perhaps a file name; more is refused unread.
inline constexpr std::size_t MAX_CHECKSUM_TEXT_SIZE = 64 * 1024;

// The checksum URL's body, trimmed of Unicode white space.
[[nodiscard]] std::expected<std::string, std::string> fetch_checksum(
    const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kestro::download
