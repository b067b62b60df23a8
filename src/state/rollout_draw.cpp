// Reading, drawing and keeping the staged-rollout number of a data folder.
#include "state/rollout_draw.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <random>
#include <string_view>

#include "platform/diagnostics.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace kestro::state {

namespace fs = std::filesystem;

namespace {

// Gives a data folder a number that stays the same from start to start: a valid kept one wins,
// otherwise a new one is drawn and written. Every failure to read counts as having no number, so a
// damaged file is simply replaced.
std::optional<std::uint32_t> read_draw(const fs::path& path) {
    // Not looked at afterwards: a failed query yields a status that is not a regular file. A
    // symbolic link is not followed and counts as no number.
    std::error_code ec;
    // Only a regular file: a FIFO would hold the check up.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    auto file = platform::open_for_reading(path);
    if (!file) return std::nullopt;
    std::array<char, 8> buffer;
    auto read = file->read_at(0, buffer.data(), buffer.size());
    if (!read) return std::nullopt;
    std::string_view text(buffer.data(), *read);
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::uint32_t draw = 0;
    auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), draw);
    // "10000" parses but lies outside the range; "-5" fails in from_chars, as the type is
    // unsigned.
    if (text.empty() || parsed != std::errc() || end != text.data() + text.size() || draw >= ROLLOUT_DRAWS) {
        return std::nullopt;
    }
    return draw;
}

}  // namespace

fs::path rollout_draw_path(const fs::path& data_dir) { return data_dir / "rollout-draw"; }

std::uint32_t rollout_draw(const fs::path& data_dir) {
    const fs::path path = rollout_draw_path(data_dir);
    if (auto kept = read_draw(path)) return *kept;
    std::random_device source;
    // Both bounds are inclusive, so the largest draw is 9999. The check task holds a release back
    // when the draw is at least rollout * 100: at 25, draws 0 to 2499 get the offer.
    std::uniform_int_distribution<std::uint32_t> uniform(0, ROLLOUT_DRAWS - 1);
    const std::uint32_t draw = uniform(source);
    auto made = platform::create_directories(data_dir);
    // A folder that could not be made passes its error on, so one warning covers both steps.
    auto kept = made ? platform::write_file_atomically(path, fmt::format("{}\n", draw)) : made;
    if (!kept) {
        platform::write_diagnostic_line(
            fmt::format("Cannot keep the rollout number in {}: {}", platform::path_text(path), kept.error()));
    }
    return draw;
}

}  // namespace kestro::state
