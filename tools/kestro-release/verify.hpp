// `kestro-release verify`: what a launcher built with the given keys would say
// about a published release folder, and whether its files match the answer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestro::release_tool {

struct VerifyReport {
    std::vector<std::string> problems;  // one line each; empty: the release is good
    std::vector<std::string> passed;    // what was checked and held
};

// Checks the signature of dir's answer against `public_keys` ("KEY" or
// "KEY;KEY"), its sequence and expiry (by the system clock), and every download's
// published file (and its .sha256 file, when it lies in the folder) against the
// answer's inline digest.
VerifyReport verify_release(const std::filesystem::path& dir, const std::string& public_keys);

}  // namespace kestro::release_tool
