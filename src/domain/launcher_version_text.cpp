// The launcher's own version, as the build names it.
#include "domain/launcher_version.hpp"

namespace kestro::domain {

const char* const LAUNCHER_VERSION = KESTRO_LAUNCHER_VERSION_TEXT;

}  // namespace kestro::domain
