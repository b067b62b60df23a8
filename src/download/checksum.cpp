// The comparison of a file's SHA-256 with an expected hex digest, and the fetch
// of that digest.
#include "download/checksum.hpp"

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "text/ascii_case.hpp"
#include "text/unicode_text.hpp"

namespace kestro::download {

std::expected<void, std::string> compare_sha256(std::string_view actual, std::string_view expected) {
    std::string wanted = text::trim_white_space(expected);
    // Only the first word is compared, so "ABC1  app.zip" matches an actual "abc1"; an empty
    // expected text has no word to match a digest and ends as a mismatch.
    if (text::equal_ignoring_ascii_case(text::first_word(wanted), actual)) return {};
    return std::unexpected(fmt::format("checksum mismatch: expected {}, got {}", text::to_lower(wanted), actual));
}

std::expected<void, std::string> verify_sha256(const std::filesystem::path& path, std::string_view expected) {
    auto actual = crypto::sha256_file(path);
    // A file that can't be hashed gives its own read error, not a checksum mismatch.
    if (!actual) return std::unexpected(actual.error());
    return compare_sha256(*actual, expected);
}

std::expected<std::string, std::string> fetch_checksum(const std::string& url, std::chrono::milliseconds limit) {
    // The same limit is set for the head and for the body as a whole, so the default 10 s can add
    // up to about 20 s.
    auto client = net::HttpClient::create(
        {.head_limit = limit, .body_limit = limit, .body_limit_kind = net::BodyLimit::WholeBody});
    if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error()));
    auto response = client->get(url);
    if (!response) return std::unexpected(fmt::format("Failed to fetch checksum from {}: {}", url, response.error()));
    // Without this test the text of an error page would be returned as the digest.
    if (!response->is_success()) {
        return std::unexpected(fmt::format("Checksum URL {} returned HTTP {}", url, response->status_line()));
    }
    auto body = response->read_all(MAX_CHECKSUM_TEXT_SIZE);
    if (!body) return std::unexpected(fmt::format("Failed to read checksum body from {}: {}", url, body.error()));
    // The text isn't checked for being a digest here; a file name after it stays, and
    // compare_sha256 skips it.
    return text::trim_white_space(text::lossy_utf8(*body));
}

}  // namespace kestro::download
