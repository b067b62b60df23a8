// The release record that everything after the release client works with. It lives on
// the ground floor (domain/) so that install, messages and self_update need nothing of
// the release client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro::domain {

struct ApiDownload {
    std::string name;
    std::string url;
    std::string os;
    std::optional<std::string> mirrorUrl;
    std::optional<std::string> sha256Url;
    // The digest inside a signed answer (64 hex digits); set only when this
    // launcher has keys and the answer's signature verified.
    std::optional<std::string> sha256 = std::nullopt;
    // The build's manifest, for an update that fetches only the changed files;
    // used only together with its digest (inside the signature when signed).
    std::optional<std::string> manifestUrl = std::nullopt;
    std::optional<std::string> manifestMirrorUrl = std::nullopt;
    std::optional<std::string> manifestSha256 = std::nullopt;
    // The same manifest compressed with Zstandard, and the digest of its bytes.
    std::optional<std::string> manifestZstUrl = std::nullopt;
    std::optional<std::string> manifestZstSha256 = std::nullopt;

    bool operator==(const ApiDownload&) const = default;
};

// What a verified signature vouches for beyond the release itself.
struct TrustedAnswer {
    std::int64_t sequence = 0;
    std::string expires;  // "2027-01-20T00:00:00Z"

    bool operator==(const TrustedAnswer&) const = default;
};

struct ReleaseData {
    std::string version;
    std::vector<ApiDownload> downloads;
    std::optional<std::string> release_date;
    std::optional<std::string> launcherVersion;
    std::optional<std::string> changelogUrl;
    // Set when the answer came signed by a trusted key and passed every check:
    // every download it installs must then carry `sha256`.
    std::optional<TrustedAnswer> trusted = std::nullopt;
    // A staged rollout: the percentage (0 to 100) of installations with a build
    // that are offered this release; absent: all of them.
    std::optional<double> rollout = std::nullopt;

    bool operator==(const ReleaseData&) const = default;
};

}  // namespace kestro::domain
