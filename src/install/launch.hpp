// Starting the installed application from the instance directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestro::install {

inline constexpr const char* APPLICATION_EXECUTABLE = "kestro-windows-x64-gui.exe";
inline constexpr const char* IMAGEJ_EXECUTABLE = "ImageJ-win64.exe";

// launch_mode false: the application with "--display-mode=ordune"; true: ImageJ
// with no arguments. Returns once the process exists; never waits for it.
std::expected<void, std::string> launch_application(const std::filesystem::path& instance_dir, bool launch_mode);

}  // namespace kestro::install
