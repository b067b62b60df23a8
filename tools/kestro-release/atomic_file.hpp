// Files of a release folder: read whole, and replaced in one rename so that a
// server reading the folder hands out the old file or the new one, never half of either.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kestro::release_tool {

// The whole content of a regular file; nothing when it is missing or unreadable.
std::optional<std::string> read_text(const std::filesystem::path& file);

// A hidden sibling name for `target` while it is being written.
std::filesystem::path partial_name(const std::filesystem::path& target);

// Renames `partial` over `target`; removes `partial` when that fails.
[[nodiscard]] std::expected<void, std::string> commit(const std::filesystem::path& partial,
                                                      const std::filesystem::path& target);

// Writes `content` to a partial file, then commits it.
[[nodiscard]] std::expected<void, std::string> write_text(const std::filesystem::path& target,
                                                          const std::string& content);

}  // namespace kestro::release_tool
