// Must not compile: a settings save whose failure nobody looks at.
#include "state/config.hpp"

void probe() { kestro::state::save_config_to(kestro::state::Config{}, "settings.json"); }
