// Starting the installed application from the instance directory.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestro::install {

inline constexpr const char* APPLICATION_EXECUTABLE = "kestro-windows-x64-gui.exe";
inline constexpr const char* IMAGEJ_EXECUTABLE = "ImageJ-win64.exe";

// Gives the owner the right to execute both executables in `dir`, where they are
// regular files (POSIX; nothing to do on Windows). An archive made on Windows records
// no file modes, so they would otherwise arrive without it. Other files keep their
// modes; a failure is left for the launch to report.
void make_executables_startable(const std::filesystem::path& dir);

// launch_mode false: the application with "--display-mode=ordune"; true: ImageJ
// with no arguments. Returns once the process exists; never waits for it. The
// executable is made startable first, in case an earlier install left it without
// its execute bit.
[[nodiscard]] std::expected<void, std::string> launch_application(const std::filesystem::path& instance_dir,
                                                                  bool launch_mode);

// The launch mode an argument list names with "--mode imagej|kestro" (value in
// any case), looking from `first` on; the first such option decides. Used by the command line and
// by the self-update child, which relaunches in the mode it was given.
std::optional<bool> launch_mode_from_mode_option(const std::vector<std::string>& args, std::size_t first = 0);

}  // namespace kestro::install
