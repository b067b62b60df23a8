// The clocks: wall time in UTC and a monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestro::platform {

// Wall clock in UTC, and a monotonic clock for durations and deadlines.
std::chrono::system_clock::time_point utc_now();
using MonotonicClock = std::chrono::steady_clock;
inline MonotonicClock::time_point monotonic_now() { return MonotonicClock::now(); }

// Whole seconds since 1970-01-01 UTC; 0 when the clock is earlier.
std::int64_t unix_seconds_now();

}  // namespace kestro::platform
