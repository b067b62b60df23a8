// A SHA-256 taken on a thread of its own from copies of the pieces given to it, so
// that a download does not wait for the digest of each piece before receiving the next.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.hpp"

namespace kestro::download {

class Sha256Thread {
public:
    Sha256Thread() = default;
    ~Sha256Thread();
    Sha256Thread(const Sha256Thread&) = delete;
    Sha256Thread& operator=(const Sha256Thread&) = delete;

    // False when the digest is not available (the library could not set it up, or
    // failed on a piece), once the thread has taken everything given.
    bool ok();
    // Copies the bytes and returns; waits only while every buffer is still queued.
    // Without a thread (none could be started) the bytes are hashed here.
    void update(const void* data, std::size_t size);
    // 64 lower-case hex characters of everything given since construction or reset,
    // once the thread has taken all of it.
    std::string hex();
    // Starts again from nothing.
    void reset();

private:
    void run();
    void wait_until_idle(std::unique_lock<std::mutex>& held);

    crypto::Sha256 hash_;  // used by the thread alone while it runs, else by the caller
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> queued_;  // filled, in order
    std::vector<std::vector<char>> spare_;  // empty buffers to fill
    std::size_t buffers_ = 0;               // made so far
    bool busy_ = false;                     // the thread is hashing a buffer
    bool stop_ = false;
    bool no_thread_ = false;
    std::thread thread_;
};

}  // namespace kestro::download
