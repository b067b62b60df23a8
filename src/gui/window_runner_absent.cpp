// The window runner of a build without a window (the Windows test lane, which has
// no Dear ImGui core or GLFW): the window cannot open.
#include "gui/window_runner.hpp"

namespace kestro::gui {

// No window is made, so its size and title do not matter here.
WindowOptions window_options(bool) { return WindowOptions{}; }

std::expected<void, std::string> run_window(const WindowOptions& options, const state::Context& context,
                                            state::Config config, bool launch_mode, bool mockup) {
    return run_window(options, context, std::move(config), launch_mode, mockup, WindowHooks{});
}

std::expected<void, std::string> run_window(const WindowOptions&, const state::Context&, state::Config, bool, bool,
                                            const WindowHooks&) {
    return std::unexpected("this build has no window system (a test build)");
}

}  // namespace kestro::gui
