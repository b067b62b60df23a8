// The highest release-answer sequence this launcher has accepted, kept in a file
// of its own so that an older signed answer cannot be replayed to roll it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kestro::state {

// data_dir / "release-sequence": one decimal number and a line break.
std::filesystem::path release_sequence_path(const std::filesystem::path& data_dir);

// The longest text the file can hold ("9223372036854775807\n"); anything longer is damaged.
inline constexpr std::size_t MAX_RELEASE_SEQUENCE_SIZE = 20;

// Nothing when the file does not exist. Anything else but a regular file that
// holds one number of 0 or more, with or without its line break, fails with why:
// "Failed to read {path}: {error}" or "{path} does not hold a sequence number".
// The open never blocks and at most the cap is read.
[[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> read_release_sequence(
    const std::filesystem::path& path);

// Replaces the file atomically with `sequence`, creating its folder.
[[nodiscard]] std::expected<void, std::string> record_release_sequence(const std::filesystem::path& path,
                                                                       std::int64_t sequence);

}  // namespace kestro::state
