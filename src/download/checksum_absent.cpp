// SHA-256 and the checksum fetch in a build without a digest library or an HTTP
// client (the Windows test lane): every check fails, so nothing unverified is kept.
#include "download/checksum.hpp"

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace kestro::download {

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
    return std::unexpected(fmt::format("Failed to read {}: SHA-256 is not available", platform::path_text(path)));
}

std::expected<void, std::string> verify_sha256(const std::filesystem::path& path, std::string_view) {
    auto digest = sha256_file(path);
    return std::unexpected(digest.error());
}

std::expected<std::string, std::string> fetch_checksum(const std::string& url, std::chrono::milliseconds) {
    return std::unexpected(fmt::format("Failed to fetch {}: this build has no HTTP client", url));
}

}  // namespace kestro::download
