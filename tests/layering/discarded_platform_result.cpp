// Must not compile: a platform failure dropped on the floor.
#include "platform/files.hpp"

void probe() { kestro::platform::remove_file("probe"); }
