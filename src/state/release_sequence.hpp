// The highest release-answer sequence this launcher has accepted, kept in a file
// of its own so that an older signed answer cannot be replayed to roll it back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kestro::state {

// data_dir() / "release-sequence": one decimal number and a line break.
std::filesystem::path release_sequence_path();

// Nothing when the file does not exist. A file that holds anything but one
// number fails: the launcher then refuses signed answers rather than forget
// how far it has come ("{path} does not hold a sequence number").
[[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> read_release_sequence(
    const std::filesystem::path& path);

// Replaces the file atomically with `sequence`, creating its folder.
[[nodiscard]] std::expected<void, std::string> record_release_sequence(const std::filesystem::path& path,
                                                                       std::int64_t sequence);

}  // namespace kestro::state
