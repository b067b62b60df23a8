// `kestro-release prune`: removes what no kept version needs from a release folder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestro::release_tool {

// Keeps the `keep` most recently published versions and the one the channel
// answer names; removes the other versions' archives, digests, manifests,
// records and changelog pages, launcher archives no kept version names, and
// store files and patches that no kept manifest names. Returns what it removed (or, with
// dry_run, would remove), relative to dir.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> prune_release(const std::filesystem::path& dir,
                                                                                 std::size_t keep, bool dry_run);

}  // namespace kestro::release_tool
