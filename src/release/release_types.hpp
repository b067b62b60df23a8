// The release record that everything after the release client works with.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestro::release {

struct ApiDownload {
    std::string name;
    std::string url;
    std::string os;
    std::optional<std::string> mirrorUrl;
    std::optional<std::string> sha256Url;
    // The digest itself (64 hex digits), set only from a signed and trusted answer.
    std::optional<std::string> sha256 = std::nullopt;

    bool operator==(const ApiDownload&) const = default;
};

struct ReleaseData {
    std::string version;
    std::vector<ApiDownload> downloads;
    std::optional<std::string> release_date;
    std::optional<std::string> launcherVersion;
    std::optional<std::string> changelogUrl;

    bool operator==(const ReleaseData&) const = default;
};

}  // namespace kestro::release
