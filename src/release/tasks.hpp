// The background tasks: the check task decides between launching, offering and
// installing; the install task installs an accepted offer.
#pragma once

#include "messages/cancel_flag.hpp"
#include "messages/post_message.hpp"
#include "release/release_types.hpp"
#include "state/config.hpp"

namespace kestro::release {

// Runs on the calling thread until done; reports only through messages.
void run_check_task(state::Config config, messages::MessageSender sender, messages::RepaintPtr repaint,
                    messages::CancelFlag cancel);
void run_install_task(ReleaseData release, messages::MessageSender sender, messages::RepaintPtr repaint,
                      messages::CancelFlag cancel);

// Each starts its task on a new detached thread.
void spawn_check_task(state::Config config, messages::MessageSender sender, messages::RepaintPtr repaint,
                      messages::CancelFlag cancel);
void spawn_install_task(ReleaseData release, messages::MessageSender sender, messages::RepaintPtr repaint,
                        messages::CancelFlag cancel);

}  // namespace kestro::release
