// Must not compile: the release client reaching across to the install flow; only
// the tasks above both join them.
#include "install/install_release.hpp"
