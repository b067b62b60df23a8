// Starting the installed application (or ImageJ) and leaving it running on its own.
#include "install/launch.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "text/unicode_text.hpp"

namespace kestro::install {

namespace fs = std::filesystem;

namespace {

// Grants execute rights to the installed executables, starts the one the launch mode picks, and
// reads that mode from an argument list. launch_application repeats the rights step for its own
// executable between the existence check and the spawn, so it does not depend on an earlier
// make_executables_startable. The rights step drops its result, and the spawn goes ahead either
// way.
void make_startable(const fs::path& executable) {
    std::error_code ec;
    // A program that stays unrunnable fails to start, and that failure is reported.
    if (fs::is_regular_file(executable, ec)) (void)platform::make_executable(executable);
}

}  // namespace

void make_executables_startable(const fs::path& dir) {
    for (const char* name : {APPLICATION_EXECUTABLE, IMAGEJ_EXECUTABLE}) make_startable(dir / name);
}

std::expected<void, std::string> launch_application(const fs::path& instance_dir, bool launch_mode) {
    fs::path executable = instance_dir / (launch_mode ? IMAGEJ_EXECUTABLE : APPLICATION_EXECUTABLE);
    std::vector<std::string> args;
    if (!launch_mode) args.emplace_back("--display-mode=ordune");

    std::error_code ec;
    // Status follows links, so a link whose target is gone is reported as not found too.
    fs::file_status status = fs::status(executable, ec);
    if (ec || !fs::exists(status))
        return std::unexpected(fmt::format("Executable not found: {}", platform::path_text(executable)));
    make_startable(executable);

    auto child = platform::spawn_process(executable, args);
    if (!child)
        return std::unexpected(fmt::format("Failed to launch {}: {}", platform::path_text(executable), child.error()));
    // The handle is dropped here: the launcher never waits for the application.
    return {};
}

std::optional<bool> launch_mode_from_mode_option(const std::vector<std::string>& args, std::size_t first) {
    // Stopping one short keeps the value in range: a trailing "--mode" is ignored.
    for (std::size_t i = first; i + 1 < args.size(); ++i) {
        if (args[i] != "--mode") continue;
        std::string value = text::to_lower(args[i + 1]);
        if (value == "imagej") return true;
        // An unknown value does not end the search: "--mode x --mode ImageJ" still gives true.
        if (value == "kestro") return false;
    }
    return std::nullopt;
}

}  // namespace kestro::install
