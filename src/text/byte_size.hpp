// Byte counts as the user reads them, for the window's transfer lines and for
// the messages of the engines (disk space).
#pragma once

#include <cstdint>
#include <string>

namespace kestro::text {

// Units are powers of 1024; the unit is chosen before rounding.
// 1023 -> "1023 B", 1536 -> "1.5 KB", 1048575 -> "1024.0 KB".
std::string format_bytes(std::uint64_t bytes);

}  // namespace kestro::text
