// The release service's answer as it comes over the wire (every key optional),
// its decoding, and the normalisation into the release record the program uses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/release_types.hpp"

namespace kestro::release::wire {

struct ApiDownload {
    std::optional<std::string> os;
    std::optional<std::string> name;
    std::optional<std::string> url;
    std::optional<std::string> mirrorUrl;
    std::optional<std::string> sha256Url;
    std::optional<std::string> sha256;  // read only with SignedFields::Read
    std::optional<std::string> manifestUrl;
    std::optional<std::string> manifestMirrorUrl;
    std::optional<std::string> manifestSha256;
    std::optional<std::string> manifestZstUrl;
    std::optional<std::string> manifestZstSha256;
};

struct ReleaseData {
    std::optional<std::string> version;
    std::optional<std::string> release_date;  // "release-date"
    std::optional<std::string> summary;
    std::optional<std::vector<ApiDownload>> downloads;
    std::optional<std::string> launcherVersion;
    std::optional<std::string> changelogUrl;
    // Read only with SignedFields::Read.
    std::optional<std::int64_t> sequence;
    std::optional<std::string> expires;
    // "rollout": a number from 0 to 100; any other value reads as 0 (see release_wire.cpp).
    std::optional<double> rollout;
};

struct ApiResponse {
    std::optional<std::string> id;
    std::optional<std::string> lastModified;
    std::optional<ReleaseData> data;
};

// Whether the keys that only a signed answer carries ("sequence", "expires", a
// download's "sha256") are read. A launcher without keys ignores them like any
// unknown key; they are read only from an answer whose signature verified.
enum class SignedFields { Ignore, Read };

// Decodes a JSON body: null counts as absent, unknown keys are ignored, a key
// repeated in one object or a value of the wrong type anywhere fails. The error
// text names what was wrong and where ("data.downloads[0].url: expected a string, found integer").
[[nodiscard]] std::expected<ApiResponse, std::string> decode_api_response(
    std::string_view body, SignedFields signed_fields = SignedFields::Ignore);

}  // namespace kestro::release::wire

namespace kestro::release {

// Defaults for what the service left out ("unknown", "Download", "misc"); drops
// downloads without a URL and the summary. "sequence" and "expires" are left to
// the signed-answer checks.
domain::ReleaseData normalise_release(const wire::ReleaseData& data);

}  // namespace kestro::release
