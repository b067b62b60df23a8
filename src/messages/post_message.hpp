// How background tasks report: one message on the channel, then a repaint request.
#pragma once

#include <chrono>
#include <memory>

#include "domain/worker_message.hpp"
#include "messages/channel.hpp"

namespace kestro::messages {

// Wakes the window. Implementations must be safe to call from any thread.
class RepaintHandle {
public:
    virtual ~RepaintHandle() = default;
    virtual void request_repaint() = 0;
    virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
    // Blocks until the window is up; false when it never came up and the start
    // without a window takes over. A task may begin while the window is being
    // made, but asks this before anything that outlasts the process.
    virtual bool wait_until_shown() { return true; }
};

using RepaintPtr = std::shared_ptr<RepaintHandle>;
using MessageSender = Sender<domain::WorkerMessage>;
using MessageReceiver = Receiver<domain::WorkerMessage>;

// Sends the message (dropped when the window has gone) and asks for a repaint either way.
void post_message(const MessageSender& sender, const RepaintPtr& repaint, domain::WorkerMessage message);

}  // namespace kestro::messages
