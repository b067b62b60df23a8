// Byte counts in B, KB, MB or GB.
#include "text/byte_size.hpp"

#include <fmt/format.h>

namespace kestro::text {

std::string format_bytes(std::uint64_t bytes) {
    constexpr double kKiB = 1024.0;
    constexpr double kMiB = 1024.0 * 1024.0;
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    auto n = static_cast<double>(bytes);
    // The limits are tested on the integer, not the rounded quotient, so 1048576 is the first
    // count shown in MB, as "1.0 MB".
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (bytes < 1024ull * 1024) return fmt::format("{:.1f} KB", n / kKiB);
    if (bytes < 1024ull * 1024 * 1024) return fmt::format("{:.1f} MB", n / kMiB);
    // GB is the largest unit: 1024 GB reads "1024.0 GB".
    return fmt::format("{:.1f} GB", n / kGiB);
}

}  // namespace kestro::text
