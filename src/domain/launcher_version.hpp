// The launcher's own version and the rule for the form of a launcher version. On the
// ground floor so that kestro-release checks what it publishes by the launcher's rule
// without linking the launcher's update code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestro::domain {

// The running launcher's version, set by the build in a file of its own
// (launcher_version_text.cpp), so that another version relinks instead of rebuilding.
extern const char* const LAUNCHER_VERSION;

// "major.minor.patch", each an unsigned 32-bit decimal with an optional leading "+".
std::optional<std::array<std::uint32_t, 3>> parse_launcher_version(std::string_view text);

}  // namespace kestro::domain
