// Strict decimal numbers as the command line and version texts write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestro::text {

// An optional single leading "+" then one or more ASCII digits, fitting in 32
// bits; nothing else (no spaces, no sign, no suffix).
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

}  // namespace kestro::text
