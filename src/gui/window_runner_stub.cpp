// Placeholder until the window lands: window mode opens nothing.
#include "gui/window_runner.hpp"

namespace kestro::gui {

void run_window(const WindowOptions&, state::Config, bool, bool) {}

}  // namespace kestro::gui
