// Where the launcher's warning and internal-error lines go.
#pragma once

#include <string_view>

#include "platform/paths.hpp"

namespace kestro::platform {

// The one place diagnostics go: writes `line` and a line end to standard error in
// one piece, so lines of different threads never interleave, and appends it to the
// file of copy_diagnostics_to. Every warning and internal-error line of the
// launcher goes through here (a Windows GUI build has no console, so where they
// end up is this function's choice alone).
void write_diagnostic_line(std::string_view line) noexcept;

// From now on every diagnostic line is also appended to `log_file`, as
// "[seconds-since-1970 pid] line" (its folder created when missing; a file past
// 256 KiB is deleted first, so it starts afresh); an empty path stops the copy.
// Set once by the entry, from the data folder of its context.
void copy_diagnostics_to(const Path& log_file);

// A failure the user must see although no window can show it: a message box on
// Windows, which waits for the user; nothing elsewhere (standard error has the
// line already, and a terminal is where a POSIX user started it).
void show_failure_box(std::string_view title, std::string_view text) noexcept;

}  // namespace kestro::platform
