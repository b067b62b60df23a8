// The release service client: the request URL, the GET and the answer's decoding.
#include "release/release_client.hpp"

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "release/release_wire.hpp"
#include "release/signed_answer.hpp"

namespace kestro::release {

// Fetches the latest release of the channel and turns the answer into the normalised record.
// fetch_latest_release builds the URL, reads the body up to the size limit and then goes one of
// two ways: without keys straight to decode_release_response, with keys through fetch_signature
// and accept_signed_answer. Failures travel back as text for the caller.
std::string latest_release_url(std::string_view api_base_url) {
    while (api_base_url.ends_with('/')) api_base_url.remove_suffix(1);
    return fmt::format("{}/api/channels/ordune/latest", api_base_url);
}

namespace {

// The signature text, or why there is none.
[[nodiscard]] std::expected<std::string, std::string> fetch_signature(const net::HttpClient& client,
                                                                      const std::string& url) {
    auto response = client.get(url);
    if (!response) return std::unexpected(fmt::format("Failed to reach {}: {}", url, response.error()));
    // Without this check the body of an error page would be taken for signature text.
    if (!response->is_success())
        return std::unexpected(fmt::format("{} returned HTTP {}", url, response->status_line()));
    auto body = response->read_all(MAX_RELEASE_ANSWER_SIZE);
    if (!body) return std::unexpected(fmt::format("Failed to read {}: {}", url, body.error()));
    return std::move(*body);
}

}  // namespace

std::expected<domain::ReleaseData, std::string> decode_release_response(std::string_view body,
                                                                        wire::SignedFields signed_fields) {
    auto response = wire::decode_api_response(body, signed_fields);
    if (!response) return std::unexpected(fmt::format("Failed to parse API response: {}", response.error()));
    // An absent and a null "data" both end here, since the decoder leaves the field empty for
    // either.
    if (!response->data) return std::unexpected(std::string("API response missing 'data' field"));
    return normalise_release(*response->data);
}

std::expected<domain::ReleaseData, std::string> fetch_latest_release(std::string_view api_base_url,
                                                                     const TrustPolicy& policy,
                                                                     std::chrono::milliseconds limit) {
    const std::string url = latest_release_url(api_base_url);
    auto client = net::HttpClient::create(
        {.head_limit = limit, .body_limit = limit, .body_limit_kind = net::BodyLimit::WholeBody});
    if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error()));
    auto response = client->get(url);
    if (!response) return std::unexpected(fmt::format("Failed to reach {}: {}", url, response.error()));
    if (!response->is_success()) return std::unexpected(fmt::format("API returned HTTP {}", response->status_line()));
    auto body = response->read_all(MAX_RELEASE_ANSWER_SIZE);
    if (!body) return std::unexpected(fmt::format("Failed to parse API response: {}", body.error()));
    // Without keys no signature is requested, and the default Ignore leaves "sequence", "expires"
    // and "sha256" unread even when the body has them.
    if (policy.keys.empty()) return decode_release_response(*body);
    // A failed signature fetch is passed on as the error value instead of returned here;
    // accept_signed_answer then refuses the answer before decoding any of it.
    return accept_signed_answer(*body, fetch_signature(*client, latest_signature_url(api_base_url)), policy);
}

}  // namespace kestro::release
