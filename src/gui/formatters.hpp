// Texts of a running transfer: speeds and remaining time (sizes: text/byte_size.hpp). No drawing here.
#pragma once

#include <cstdint>
#include <string>

namespace kestro::gui {

// Bytes per second: B/s and KB/s without decimals, MB/s and GB/s with one.
std::string format_speed(double bytes_per_second);

// Seconds, truncated: "59s", "1m 05s", "1h 02m"; "--" for NaN, infinity or a negative value.
std::string format_duration(double seconds);

}  // namespace kestro::gui
