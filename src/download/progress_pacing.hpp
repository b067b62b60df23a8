// When a transfer reports progress and at what speed: the 100 ms throttle and
// the three-second speed window, with the time passed in so any clock will do.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

#include "platform/clock.hpp"

namespace kestro::download {

// Average speed over the samples of about the last three seconds. Fed with the
// bytes that travelled, so a resumed file's present part never counts as speed.
class SpeedWindow {
public:
    // The speed at `t` seconds after the start, with `travelled` bytes by then
    // (never fewer than at an earlier call).
    double at(double t, std::uint64_t travelled);

private:
    std::deque<std::pair<double, std::uint64_t>> samples_;
};

// At most one report per 100 ms; the first chunk always reports because the
// last report is taken to be 100 ms before the start.
class ReportThrottle {
public:
    using TimePoint = platform::MonotonicClock::time_point;
    static constexpr std::chrono::milliseconds kInterval{100};

    explicit ReportThrottle(TimePoint start) : last_(start - kInterval) {}
    // True (and the moment remembered) when a report is due at `now`.
    bool due(TimePoint now);

private:
    TimePoint last_;
};

}  // namespace kestro::download
