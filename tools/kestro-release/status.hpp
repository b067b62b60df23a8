// `kestro-release status`: what a release folder publishes, and the versions it holds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestro::release_tool {

struct PublishedVersion {
    std::string version;
    std::int64_t published_at = 0;  // the archive's modification time, seconds since 1970
    bool has_manifest = false;
    bool has_record = false;  // promote can point the channel at it
};

struct ReleaseStatus {
    std::string version;  // what the channel answer names
    bool is_signed = false;
    std::optional<std::int64_t> sequence;
    std::optional<std::string> expires;
    std::optional<std::int64_t> days_left;  // whole days until the expiry; negative once past
    int rollout = 100;
    std::optional<std::string> launcher_version;
    std::vector<PublishedVersion> versions;  // oldest first
};

// Every application version with an archive in dir/files, oldest publication first.
std::vector<PublishedVersion> published_versions(const std::filesystem::path& dir);

[[nodiscard]] std::expected<ReleaseStatus, std::string> release_status(const std::filesystem::path& dir);

std::string status_text(const ReleaseStatus& status);
nlohmann::ordered_json status_json(const ReleaseStatus& status);

}  // namespace kestro::release_tool
