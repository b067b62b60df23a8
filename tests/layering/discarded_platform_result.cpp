// Must not compile: a platform failure dropped on the floor.
#include "platform/platform.hpp"

void probe() { kestro::platform::remove_file("probe"); }
