// Start-up steps under the launcher lock.
#include "tasks/start_up.hpp"

#include <fmt/format.h>

#include "install/install_release.hpp"
#include "platform/diagnostics.hpp"
#include "platform/files.hpp"
#include "self_update/self_update.hpp"
#include "state/paths.hpp"

namespace kestro::tasks {

// Repairs the instance first, then loads the settings and passes that same config through both
// self-update steps before returning it, so the check starts with what they leave in it. A failed
// recovery is only reported: the settings are still loaded and the start goes on.
state::Config prepare_first_check(const state::Context& context) {
    if (auto recovered = install::recover_interrupted_swap(context.data_dir, platform::rename_replace); !recovered) {
        platform::write_diagnostic_line(
            fmt::format("Warning: could not restore the previous installation: {}", recovered.error()));
    }
    state::Config config = state::load_config(state::settings_path(context.data_dir));
    if (config.pending_launcher_update) self_update::clear_pending_launcher_update(context, config);
    (void)self_update::check_update_attempt(context.data_dir, config);  // says only whether it set the cooldown
    return config;
}

}  // namespace kestro::tasks
