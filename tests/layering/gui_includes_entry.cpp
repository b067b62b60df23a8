// Must not compile: the window reaching up to the command line.
#include "run_modes.hpp"
