// This installation's place in a staged rollout: a number drawn once per data
// folder and kept, so that a release offered to a share of installations is
// offered to the same ones at every start.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kestro::state {

// data_dir / "rollout-draw": one decimal number from 0 to 9999 and a line break.
std::filesystem::path rollout_draw_path(const std::filesystem::path& data_dir);

inline constexpr std::uint32_t ROLLOUT_DRAWS = 10000;

// The kept number; drawn and kept (replaced atomically) when there is none or the
// file does not hold one. When it cannot be kept, the new number serves this
// check alone (the next start draws again), with a warning on standard error.
std::uint32_t rollout_draw(const std::filesystem::path& data_dir);

}  // namespace kestro::state
