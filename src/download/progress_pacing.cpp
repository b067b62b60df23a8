// The report throttle and the speed window.
#include "download/progress_pacing.hpp"

namespace kestro::download {

namespace {
constexpr double kSpeedWindowSeconds = 3.0;
}

double SpeedWindow::at(double t, std::uint64_t travelled) {
    // A sample exactly three seconds old stays.
    while (!samples_.empty() && t - samples_.front().first > kSpeedWindowSeconds) samples_.pop_front();
    samples_.emplace_back(t, travelled);
    auto [t0, b0] = samples_.front();
    if (t0 < t) return static_cast<double>(travelled - b0) / (t - t0);
    return 0.0;
}

bool ReportThrottle::due(TimePoint now) {
    // A clock that went backwards counts as no time passed.
    if (now < last_ + kInterval) return false;
    last_ = now;
    return true;
}

}  // namespace kestro::download
