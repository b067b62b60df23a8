// The release service client: one GET for the latest release of the channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "domain/release_types.hpp"
#include "release/release_wire.hpp"

namespace kestro::release {

// A real answer is a few kilobytes; a larger one is refused before it is parsed.
inline constexpr std::size_t MAX_RELEASE_ANSWER_SIZE = 4 * 1024 * 1024;

// api_base_url without its trailing slashes, then "/api/channels/ordune/latest".
std::string latest_release_url(std::string_view api_base_url);

// Decodes a release-service answer body into the normalised release.
// Failures: "Failed to parse API response: {}", "API response missing 'data' field".
[[nodiscard]] std::expected<domain::ReleaseData, std::string> decode_release_response(
    std::string_view body, wire::SignedFields signed_fields = wire::SignedFields::Ignore);

struct TrustPolicy;

// Blocking; run on a background thread. `limit` bounds the wait for the
// response head and, separately, the reading of the body. When `policy` has
// keys, "latest.sig" is fetched right after the answer with the same client and
// limits and accept_signed_answer decides.
[[nodiscard]] std::expected<domain::ReleaseData, std::string> fetch_latest_release(
    std::string_view api_base_url, const TrustPolicy& policy,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kestro::release
