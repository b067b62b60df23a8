// The signed-answer checks and the built-in trust policy.
#include "release/signed_answer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/clock.hpp"
#include "platform/diagnostics.hpp"
#include "platform/paths.hpp"
#include "release/release_client.hpp"
#include "signature/answer_signature.hpp"
#include "signature/expiry.hpp"
#include "state/paths.hpp"
#include "state/release_sequence.hpp"
#include "text/unicode_text.hpp"

namespace kestro::release {

namespace {

std::unexpected<std::string> refused(std::string_view what) {
    return std::unexpected(fmt::format("Release signature check failed: {}", what));
}

bool is_hex_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

std::expected<TrustPolicy, std::string> built_in_trust_policy(const std::filesystem::path& data_dir) {
    auto keys = signature::parse_public_keys(RELEASE_PUBLIC_KEYS);
    if (!keys) return refused(fmt::format("the built-in release keys are unusable: {}", keys.error()));
    return TrustPolicy{std::move(*keys), state::release_sequence_path(data_dir), platform::utc_now()};
}

std::string latest_signature_url(std::string_view api_base_url) { return latest_release_url(api_base_url) + ".sig"; }

std::expected<domain::ReleaseData, std::string> accept_signed_answer(
    std::string_view body, const std::expected<std::string, std::string>& signature_text, const TrustPolicy& policy) {
    // Nothing from the body is looked at before its signature holds.
    if (!signature_text) return refused(fmt::format("no signature: {}", signature_text.error()));
    if (auto verified = signature::verify_answer_signature(body, *signature_text, policy.keys); !verified) {
        return refused(fmt::format("the signature does not match the answer: {}", verified.error()));
    }

    auto response = wire::decode_api_response(body, wire::SignedFields::Read);
    if (!response) return std::unexpected(fmt::format("Failed to parse API response: {}", response.error()));
    if (!response->data) return std::unexpected(std::string("API response missing 'data' field"));
    const wire::ReleaseData& data = *response->data;

    if (!data.sequence) return refused("the answer has no sequence");
    if (*data.sequence < 1) return refused(fmt::format("the answer's sequence {} is below 1", *data.sequence));
    if (!data.expires) return refused("the answer has no expiry");
    auto expires = signature::parse_utc_time(*data.expires);
    if (!expires) return refused(fmt::format("the answer's expiry \"{}\" is not a UTC time", *data.expires));

    if (policy.now >= *expires) return refused(fmt::format("the answer expired at {}", *data.expires));

    // The launcher only ever replaces the file whole, so a damaged one was damaged
    // on the disk or by hand, not by the service. Refusing every answer from then
    // on would leave the launcher without updates for good; it starts again instead.
    std::optional<std::int64_t> accepted;
    if (auto read = state::read_release_sequence(policy.sequence_file)) {
        accepted = *read;
    } else {
        platform::write_diagnostic_line(fmt::format(
            "Warning: {}, taken as no accepted sequence; the next accepted answer replaces it", read.error()));
    }
    if (accepted && *data.sequence < *accepted) {
        return refused(fmt::format("the answer's sequence {} is older than {}, the highest accepted before",
                                   *data.sequence, *accepted));
    }

    domain::ReleaseData release = normalise_release(data);
    for (auto& download : release.downloads) {
        if (!download.sha256) continue;
        if (!is_hex_digest(*download.sha256)) {
            return refused(fmt::format("the sha256 of {} is not 64 hexadecimal digits", download.name));
        }
        download.sha256 = text::to_lower(*download.sha256);
    }

    // The answer itself is sound; a data folder that cannot take the file costs
    // only the guard against a later replay, so it is not refused for that.
    if (!accepted || *data.sequence > *accepted) {
        if (auto recorded = state::record_release_sequence(policy.sequence_file, *data.sequence); !recorded) {
            platform::write_diagnostic_line(fmt::format("Warning: Failed to record release sequence {} in {}: {}",
                                                        *data.sequence, platform::path_text(policy.sequence_file),
                                                        recorded.error()));
        }
    }
    release.trusted = domain::TrustedAnswer{*data.sequence, *data.expires};
    return release;
}

}  // namespace kestro::release
