// The queue between the downloading thread and the hashing thread: a few
// buffers handed back and forth, so memory stays at their size.
#include "download/sha256_thread.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace kestro::download {

namespace {

// Enough to let the download run ahead of a digest that is a little slower.
constexpr std::size_t kBuffers = 4;
// With four buffers, the copies hold at most 1 MiB of data.
constexpr std::size_t kBufferSize = 256 * 1024;

}  // namespace

// Setting stop_ does not drop queued buffers: run() returns only once the queue is empty, so
// join() waits until the rest is hashed.
Sha256Thread::~Sha256Thread() {
    {
        const std::scoped_lock held(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Sha256Thread::update(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        std::unique_lock held(mutex_);
        if (no_thread_) {
            held.unlock();
            hash_.update(bytes, size);
            return;
        }
        // The first piece with bytes in it starts the thread, which then blocks on mutex_ until
        // this call waits or unlocks.
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                no_thread_ = true;
                // Back to the top with the same bytes, which the no_thread_ branch then hashes on
                // the caller's thread.
                continue;
            }
        }
        if (spare_.empty() && buffers_ < kBuffers) {
            spare_.emplace_back();
            ++buffers_;
        }
        changed_.wait(held, [&] { return !spare_.empty(); });
        std::vector<char> buffer = std::move(spare_.back());
        spare_.pop_back();
        // The buffer belongs to this call alone now, so it is filled without the lock while the
        // thread goes on hashing. A piece of 600 KiB takes three rounds: 256, 256 and 88 KiB.
        held.unlock();
        const std::size_t n = std::min(size, kBufferSize);
        buffer.assign(bytes, bytes + n);
        bytes += n;
        size -= n;
        held.lock();
        queued_.push_back(std::move(buffer));
        held.unlock();
        changed_.notify_all();
    }
}

void Sha256Thread::run() {
    std::unique_lock held(mutex_);
    for (;;) {
        changed_.wait(held, [&] { return stop_ || !queued_.empty(); });
        if (queued_.empty()) return;  // stopped with nothing left
        std::vector<char> buffer = std::move(queued_.front());
        queued_.pop_front();
        // Set under the same lock as the pop; otherwise wait_until_idle() could see an empty queue
        // while this buffer is still being hashed.
        busy_ = true;
        held.unlock();
        hash_.update(buffer.data(), buffer.size());
        held.lock();
        busy_ = false;
        spare_.push_back(std::move(buffer));
        // The waits for work, for a spare buffer and for idleness share one condition variable, so
        // everyone is woken and tests its own condition.
        changed_.notify_all();
    }
}

void Sha256Thread::wait_until_idle(std::unique_lock<std::mutex>& held) {
    changed_.wait(held, [&] { return queued_.empty() && !busy_; });
}

bool Sha256Thread::ok() {
    std::unique_lock held(mutex_);
    wait_until_idle(held);
    return hash_.ok();
}

std::string Sha256Thread::hex() {
    std::unique_lock held(mutex_);
    wait_until_idle(held);
    return hash_.hex();
}

void Sha256Thread::reset() {
    std::unique_lock held(mutex_);
    wait_until_idle(held);
    hash_.reset();
}

}  // namespace kestro::download
