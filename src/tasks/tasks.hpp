// The background tasks: the check task decides between launching, offering and
// installing; the install task installs an accepted offer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "domain/release_types.hpp"
#include "messages/task_reporter.hpp"
#include "state/config.hpp"
#include "state/context.hpp"

namespace kestro::tasks {

// Runs on the calling thread until done; reports only through messages.
void run_check_task(const state::Context& context, state::Config config, messages::TaskReporter reporter);
void run_install_task(const state::Context& context, domain::ReleaseData release, messages::TaskReporter reporter);

// The launcher's own update step of the check task (start_launcher_update in the product).
using LauncherStep =
    std::function<void(const domain::ReleaseData&, const state::Config&, const messages::TaskReporter&)>;

// run_check_task with another launcher step, so a faulting step can be exercised.
void run_check_task(const state::Context& context, state::Config config, messages::TaskReporter reporter,
                    const LauncherStep& launcher_step);

// Each starts its task on a new detached thread. A thread that cannot be
// created is reported as an Error message.
void spawn_check_task(state::Context context, state::Config config, messages::TaskReporter reporter);
void spawn_install_task(state::Context context, domain::ReleaseData release, messages::TaskReporter reporter);

// "Cannot connect to server ({error}). No Kestro Ordune installation found." and the advice.
std::string cannot_connect_text(std::string_view error);

}  // namespace kestro::tasks
