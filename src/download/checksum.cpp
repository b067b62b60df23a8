// SHA-256 of a file in one pass, the comparison
// with an expected hex digest, and the fetch of that digest.
#include "download/checksum.hpp"

#include <vector>

#include <fmt/format.h>

#include "download/sha256.hpp"
#include "net/http_client.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "text/ascii_case.hpp"
#include "text/unicode_text.hpp"

namespace kestro::download {

namespace {

// Larger reads than the page size cost nothing and halve the system calls of small ones.
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
    auto file = platform::open_for_reading(path);
    if (!file) return std::unexpected(fmt::format("Failed to open {}: {}", platform::path_text(path), file.error()));
    Sha256 digest;
    if (!digest.ok())
        return std::unexpected(fmt::format("Failed to read {}: SHA-256 is not available", platform::path_text(path)));
    std::vector<unsigned char> buffer(kReadSize);
    for (;;) {
        auto n = file->read(buffer.data(), buffer.size());
        if (!n) return std::unexpected(fmt::format("Failed to read {}: {}", platform::path_text(path), n.error()));
        if (*n == 0) break;
        digest.update(buffer.data(), *n);
    }
    return digest.hex();
}

std::expected<void, std::string> compare_sha256(std::string_view actual, std::string_view expected) {
    std::string wanted = text::trim_white_space(expected);
    if (text::equal_ignoring_ascii_case(text::first_word(wanted), actual)) return {};
    return std::unexpected(fmt::format("checksum mismatch: expected {}, got {}", text::to_lower(wanted), actual));
}

std::expected<void, std::string> verify_sha256(const std::filesystem::path& path, std::string_view expected) {
    auto actual = sha256_file(path);
    if (!actual) return std::unexpected(actual.error());
    return compare_sha256(*actual, expected);
}

std::expected<std::string, std::string> fetch_checksum(const std::string& url, std::chrono::milliseconds limit) {
    auto client = net::HttpClient::create(
        {.head_limit = limit, .body_limit = limit, .body_limit_kind = net::BodyLimit::WholeBody});
    if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error()));
    auto response = client->get(url);
    if (!response) return std::unexpected(fmt::format("Failed to fetch checksum from {}: {}", url, response.error()));
    if (!response->is_success()) {
        return std::unexpected(fmt::format("Checksum URL {} returned HTTP {}", url, response->status_line()));
    }
    auto body = response->read_all(MAX_CHECKSUM_TEXT_SIZE);
    if (!body) return std::unexpected(fmt::format("Failed to read checksum body from {}: {}", url, body.error()));
    return text::trim_white_space(text::lossy_utf8(*body));
}

}  // namespace kestro::download
