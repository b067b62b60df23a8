// The work of a window-mode start that must wait for the launcher lock.
#pragma once

#include "state/config.hpp"
#include "state/context.hpp"

namespace kestro::tasks {

// Run once this process holds the launcher lock, before the first check: puts
// back a build left in the backup by an interrupted swap, reads the settings as
// they are now (another launcher may just have installed), drops a leftover
// staged launcher update and notes a self-update that did not take. Returns
// the settings to start the check with. The folders are the context's.
state::Config prepare_first_check(const state::Context& context);

}  // namespace kestro::tasks
