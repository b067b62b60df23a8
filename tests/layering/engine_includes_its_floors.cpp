// Compiles: the engine sees its own folders and the platform floor.
#include "install/launch.hpp"
#include "platform/files.hpp"
#include "state/config.hpp"
#include "text/decimal.hpp"
