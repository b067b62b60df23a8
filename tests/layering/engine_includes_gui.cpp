// Must not compile: an engine file reaching up to the window.
#include "gui/window_runner.hpp"
