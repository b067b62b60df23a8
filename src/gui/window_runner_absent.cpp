// The window runner of a build without a window (the Windows test lane, which has
// no Dear ImGui core or GLFW): the window cannot open, which ends the run quietly.
#include <cstdio>

#include "gui/window_runner.hpp"

namespace kestro::gui {

void run_window(const WindowOptions& options, state::Config config, bool launch_mode, bool mockup) {
    run_window(options, std::move(config), launch_mode, mockup, WindowHooks{});
}

void run_window(const WindowOptions&, state::Config, bool, bool, const WindowHooks&) {
    std::fputs("The window cannot open: this build has no window system (a test build)\n", stderr);
}

}  // namespace kestro::gui
