// The file copy of the diagnostic lines, for the two write_diagnostic_line implementations.
#pragma once

#include <string_view>

namespace kestro::platform {

// Appends `line` to the file copy_diagnostics_to named, if any. Never fails visibly.
void append_to_diagnostic_log(std::string_view line) noexcept;

}  // namespace kestro::platform
