// Must not compile: the archive reader reaching up to the install flow that uses it.
#include "install/install_release.hpp"
