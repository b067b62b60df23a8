// Polling against the monotonic clock.
#include "support/waiting.hpp"

#include <thread>

#include "platform/clock.hpp"

namespace kestro::test {

// Polling for tests: wait_until calls a condition and sleeps in turn until a deadline on the
// monotonic clock, and wait_for uses it to watch a child process.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
    const auto deadline = platform::monotonic_now() + limit;
    while (platform::monotonic_now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(every);
    }
    // With a limit of 0 the loop body is skipped and this is the one call.
    return condition();
}

std::optional<platform::ExitInfo> wait_for(platform::ChildProcess& child, std::chrono::milliseconds limit) {
    std::optional<platform::ExitInfo> exit;
    bool unreadable = false;
    (void)wait_until(
        [&] {
            auto state = child.try_wait();
            // An unreadable state ends the polling at once and leaves `exit` empty, the same
            // answer as a timeout.
            if (!state) unreadable = true;
            if (state && *state) exit = **state;
            return unreadable || exit.has_value();
        },
        limit, std::chrono::milliseconds(10));
    return exit;
}

}  // namespace kestro::test
