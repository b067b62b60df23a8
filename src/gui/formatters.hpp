// Texts of a running transfer: sizes, speeds and remaining time. No drawing here.
#pragma once

#include <cstdint>
#include <string>

namespace kestro::gui {

// Units are powers of 1024; the unit is chosen before rounding.
// 1023 -> "1023 B", 1536 -> "1.5 KB", 1048575 -> "1024.0 KB".
std::string format_bytes(std::uint64_t bytes);

// Bytes per second: B/s and KB/s without decimals, MB/s and GB/s with one.
std::string format_speed(double bytes_per_second);

// Seconds, truncated: "59s", "1m 05s", "1h 02m"; "--" for NaN, infinity or a negative value.
std::string format_duration(double seconds);

}  // namespace kestro::gui
