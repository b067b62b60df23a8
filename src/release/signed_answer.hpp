// The checks that make a release answer trusted when the launcher is built with
// release keys: its signature, its sequence and expiry, and its inline digests.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "domain/release_types.hpp"
#include "signature/ed25519.hpp"

namespace kestro::release {

// The build's trusted keys in the form of the KESTRO_RELEASE_PUBLIC_KEYS option
// ("KEY;KEY"), set in a file of its own so that a launcher with other keys
// relinks instead of rebuilding. Empty: signatures are not checked.
extern const char* const RELEASE_PUBLIC_KEYS;

struct TrustPolicy {
    std::vector<signature::PublicKey> keys;  // empty: answers are used as they come
    std::filesystem::path sequence_file;     // the highest sequence accepted so far
    std::chrono::system_clock::time_point now;
};

// RELEASE_PUBLIC_KEYS, the release-sequence file of data_dir and the system clock.
// Fails only when the built-in text does not parse (the build refuses such a text).
[[nodiscard]] std::expected<TrustPolicy, std::string> built_in_trust_policy(const std::filesystem::path& data_dir);

// api_base_url without its trailing slashes, then "/api/channels/ordune/latest.sig".
std::string latest_signature_url(std::string_view api_base_url);

// Checks, in this order: the signature text (or the failure to fetch it) against
// the exact bytes of `body`; then the body decodes; it has "sequence" (1 or more)
// and "expires"; it has not expired at policy.now; its sequence is not below the
// one in policy.sequence_file; every inline "sha256" is 64 hex digits. Then the
// sequence is recorded when it is higher, and the release returned with `trusted`
// and the downloads' `sha256` set. A decoding failure has the decoder's texts;
// every other "Release signature check failed: {what}". A sequence file that
// cannot be read counts as none and one that cannot be written costs nothing
// but the record, each with a warning line. Blocking (file access).
[[nodiscard]] std::expected<domain::ReleaseData, std::string> accept_signed_answer(
    std::string_view body, const std::expected<std::string, std::string>& signature_text, const TrustPolicy& policy);

}  // namespace kestro::release
