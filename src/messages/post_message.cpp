// post_message: the one way a task reports to the window.
#include "messages/post_message.hpp"

namespace kestro::messages {

void post_message(const MessageSender& sender, const RepaintPtr& repaint, domain::WorkerMessage message) {
    (void)sender.send(std::move(message));  // fails only once the window has gone, and no one is left to tell
    if (repaint) repaint->request_repaint();
}

}  // namespace kestro::messages
