// Must not compile: the shared records reaching up to the settings.
#include "state/config.hpp"
