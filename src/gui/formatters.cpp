// Transfer texts for the detail lines of the progress panels.
#include "gui/formatters.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace kestro::gui {

namespace {
constexpr double kKiB = 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
}  // namespace

std::string format_speed(double x) {
    if (x < kKiB) return fmt::format("{:.0f} B/s", x);
    if (x < kMiB) return fmt::format("{:.0f} KB/s", x / kKiB);
    if (x < kGiB) return fmt::format("{:.1f} MB/s", x / kMiB);
    return fmt::format("{:.1f} GB/s", x / kGiB);
}

std::string format_duration(double x) {
    if (std::isnan(x) || std::isinf(x) || x < 0.0) return "--";
    // Saturate instead of overflowing: the cast of a too large double is undefined.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t s = x >= 18446744073709551616.0 ? kMax : static_cast<std::uint64_t>(x);
    if (s <= 59) return fmt::format("{}s", s);
    if (s <= 3599) return fmt::format("{}m {:02}s", s / 60, s % 60);
    return fmt::format("{}h {:02}m", s / 3600, (s % 3600) / 60);
}

}  // namespace kestro::gui
