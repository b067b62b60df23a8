// Must not compile: the platform floor reaching up to the engine.
#include "state/config.hpp"
