// The native window: GLFW, an OpenGL 3 context and Dear ImGui, repainting on demand.
#pragma once

#include "run_modes.hpp"
#include "state/config.hpp"

namespace kestro::gui {

// Opens the window, runs frames until it closes, then returns. A failure of the
// window system itself ends the run quietly.
void run_window(const WindowOptions& options, state::Config config, bool launch_mode, bool mockup);

}  // namespace kestro::gui
