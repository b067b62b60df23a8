// `kestro-release verify`: what a launcher built with the given keys would say
// about a published release folder, and whether its files match the answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestro::release_tool {

struct VerifyReport {
    std::vector<std::string> problems;  // one line each, each problem once; empty: the release is good
    std::vector<std::string> passed;    // what was checked and held
    std::vector<std::string> warnings;  // sound now, but not for long (an expiry close by)
};

// With `public_keys` ("KEY" or "KEY;KEY"): the signature of dir's answer, its
// sequence and expiry (by the system clock; a warning when it ends within
// `warn_days`). Always: every download's published file against the answer's
// inline digest, else its .sha256 file, and each manifest with its store files.
VerifyReport verify_release(const std::filesystem::path& dir, const std::optional<std::string>& public_keys,
                            int warn_days);

}  // namespace kestro::release_tool
