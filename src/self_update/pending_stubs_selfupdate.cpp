// TEMPORARY: stand-ins for functions of other areas until they land on main.


#include <fmt/format.h>

#include "install/launch.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace install {

// Picks the executable in instance_dir by launch_mode: true takes IMAGEJ_EXECUTABLE without
// arguments, false APPLICATION_EXECUTABLE with one. A missing file is reported before any spawn is
// tried, and success means only that the process started, since nothing here waits for it.
std::expected<void, std::string> launch_application(const std::filesystem::path& instance_dir, bool launch_mode) {
    auto exe = instance_dir / (launch_mode ? IMAGEJ_EXECUTABLE : APPLICATION_EXECUTABLE);
    std::error_code ec;
    (void)std::filesystem::status(exe, ec);
    if (ec || !std::filesystem::exists(exe)) return std::unexpected(fmt::format("Executable not found: {}", exe.string()));
    auto child = platform::spawn_process(exe, launch_mode ? std::vector<std::string>{} : std::vector<std::string>{"--display-mode=ordune"});
    if (!child) return std::unexpected(fmt::format("Failed to launch {}: {}", exe.string(), child.error()));
    return {};
}

}  // namespace install

}  // namespace kestro
