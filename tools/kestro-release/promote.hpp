// `kestro-release promote`: points the channel at a version published before.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestro::release_tool {

struct PromoteOptions {
    std::filesystem::path dir;
    std::string version;
    std::vector<std::filesystem::path> sign_keys;
    int expires_days = 30;
    std::optional<int> rollout;  // default: the share the version was packed with
    bool allow_unsigned = false;
};

// Publishes the answer pack recorded for the version (its files must still be
// there) as the channel answer, signed with a new sequence when keys are given.
// Refuses an unsigned answer over a signed one unless allow_unsigned.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> promote_release(const PromoteOptions& options);

}  // namespace kestro::release_tool
