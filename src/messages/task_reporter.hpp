// What a background task holds of the window: where it reports and whether it should stop.
#pragma once

#include <atomic>
#include <utility>

#include "messages/cancel_flag.hpp"
#include "messages/post_message.hpp"

namespace kestro::messages {

// Copied into each task; every copy reports on the same channel and reads the same flag.
class TaskReporter {
public:
    // Without a flag the task simply cannot be cancelled; without a repaint handle it wakes no one.
    TaskReporter(MessageSender sender, RepaintPtr repaint, CancelFlag cancel)
        : sender_(std::move(sender)),
          repaint_(std::move(repaint)),
          cancel_(cancel ? std::move(cancel) : make_cancel_flag()) {}

    // post_message: dropped once the window has gone, a repaint asked for either way.
    void post(domain::WorkerMessage message) const { post_message(sender_, repaint_, std::move(message)); }

    bool cancelled() const { return cancel_->load(); }
    // RepaintHandle::wait_until_shown; true without a handle. Asked before staging or
    // unpacking a build and before removing downloads.
    bool wait_until_shown() const { return !repaint_ || repaint_->wait_until_shown(); }
    // What the download engine reads before every read.
    const std::atomic<bool>& cancel_flag() const { return *cancel_; }
    // The bare sending end, for a test that plays the task without its repaint requests.
    const MessageSender& sender() const { return sender_; }

private:
    MessageSender sender_;
    RepaintPtr repaint_;
    CancelFlag cancel_;
};

}  // namespace kestro::messages
