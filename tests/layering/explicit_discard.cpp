// Compiles: a best-effort call that says it drops the result.
#include "platform/files.hpp"
#include "state/config.hpp"

void probe() {
    (void)kestro::platform::remove_file("probe");
    (void)kestro::state::save_config_to(kestro::state::Config{}, "settings.json");
}
