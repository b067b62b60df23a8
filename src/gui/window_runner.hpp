// The native window: GLFW, an OpenGL context and Dear ImGui, repainting on demand.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "state/config.hpp"
#include "state/context.hpp"

namespace kestro::gui {

struct LauncherApp;

struct WindowOptions {
    std::string app_name = "Kestro Ordune Launcher";
    std::string title = "Kestro Ordune Launcher";
    int width = 520;
    int height = 420;
    bool resizable = false;
    bool vsync = true;
};

// The mockup shows one more row, so its window is taller.
WindowOptions window_options(bool mockup);

// Opens the window, runs frames until it closes, then returns. The tasks it starts
// get `context`. A window that cannot be opened (no display, no OpenGL) is the
// error, which says why; nothing has been shown or started then.
[[nodiscard]] std::expected<void, std::string> run_window(const WindowOptions& options, const state::Context& context,
                                                          state::Config config, bool launch_mode, bool mockup);

// Observation points for measurements (the window benchmark); all on the window thread.
struct WindowHooks {
    std::function<void(LauncherApp&)> on_created;  // after creation, before the first frame
    std::function<void()> on_first_present;        // right after the first picture (the background) was swapped
    std::function<void()> on_first_content;        // right after the first frame with content was swapped
};

[[nodiscard]] std::expected<void, std::string> run_window(const WindowOptions& options, const state::Context& context,
                                                          state::Config config, bool launch_mode, bool mockup,
                                                          const WindowHooks& hooks);

}  // namespace kestro::gui
