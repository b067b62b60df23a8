// Report pacing with a clock the test sets: the 100 ms throttle and the 3 s speed window.
#include "download/progress_pacing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestro::download {
namespace {

using namespace std::chrono_literals;

TEST(ReportThrottle, FirstChunkReportsThenAtMostOnePer100Milliseconds) {
    const ReportThrottle::TimePoint start{};
    ReportThrottle throttle(start);
    struct Step {
        std::chrono::milliseconds at;
        bool due;
    };
    const Step steps[] = {
        {0ms, true},     // the first chunk always reports
        {99ms, false},   // too soon
        {100ms, true},   // exactly 100 ms later
        {150ms, false},  // 50 ms after the last report
        {50ms, false},   // a clock that went backwards is no time passed
        {200ms, true},   // 100 ms after the last report
        {450ms, true},   // long after
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        EXPECT_EQ(throttle.due(start + s.at), s.due);
    }
}

TEST(SpeedWindow, AveragesOverTheLastThreeSecondsOfTravelledBytes) {
    SpeedWindow window;
    struct Step {
        double t;
        std::uint64_t travelled;
        double speed;
    };
    const Step steps[] = {
        {0.0, 1000, 0.0},     // one sample: no speed yet
        {0.0, 2000, 0.0},     // no time between the samples
        {1.0, 3000, 2000.0},  // (3000 - 1000) / 1
        {3.0, 7000, 2000.0},  // the sample at 0.0 is exactly 3 s old and stays
        {3.5, 7500, 1800.0},  // samples at 0.0 pruned: (7500 - 3000) / 2.5
        {10.0, 7500, 0.0},    // all earlier samples older than 3 s: one sample left
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.t);
        EXPECT_DOUBLE_EQ(window.at(s.t, s.travelled), s.speed);
    }
}

}  // namespace
}  // namespace kestro::download
