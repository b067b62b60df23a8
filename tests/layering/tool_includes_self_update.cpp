// Must not compile: kestro-release reaching into the launcher's update code.
#include "self_update/self_update.hpp"
