// The clocks, the same on every system: the standard library asks the OS.
#include "platform/clock.hpp"

namespace kestro::platform {

std::chrono::system_clock::time_point utc_now() { return std::chrono::system_clock::now(); }

std::int64_t unix_seconds_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(utc_now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace kestro::platform
