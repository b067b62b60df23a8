// The window runner of a build without a window (the Windows test lane, which has
// no Dear ImGui core or GLFW): the window cannot open, which ends the run quietly.
#include "gui/window_runner.hpp"
#include "platform/platform.hpp"

namespace kestro::gui {

// No window is made, so its size and title do not matter here.
WindowOptions window_options(bool) { return WindowOptions{}; }

void run_window(const WindowOptions& options, const state::Context& context, state::Config config, bool launch_mode,
                bool mockup) {
    run_window(options, context, std::move(config), launch_mode, mockup, WindowHooks{});
}

void run_window(const WindowOptions&, const state::Context&, state::Config, bool, bool, const WindowHooks&) {
    platform::write_diagnostic_line("The window cannot open: this build has no window system (a test build)");
}

}  // namespace kestro::gui
