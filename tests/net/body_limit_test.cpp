// The body limit's time rule with a clock the test sets: whole body against each wait.
#include "net/body_limit.hpp"

#include <gtest/gtest.h>

namespace kestro::net {
namespace {

using namespace std::chrono_literals;
using TimePoint = BodyTimer::TimePoint;

// Checks when BodyTimer reports a timeout and which deadline it gives, without any real waiting.
// Each case builds a timer with a 1000 ms limit, may tell it about arriving data, and asks at a
// chosen moment. Times are offsets from an arbitrary head time.
TEST(BodyTimer, ExpiresAtTheLimitCountedFromTheHeadOrFromTheLastData) {
    const TimePoint head{};
    struct Case {
        const char* name;
        BodyLimit kind;
        std::chrono::milliseconds data_at;  // data seen this long after the head (0: none)
        std::chrono::milliseconds now;
        const char* expired;  // nullptr: still within the limit
    };
    const Case cases[] = {
        {"whole body, just before", BodyLimit::WholeBody, 0ms, 999ms, nullptr},
        {"whole body, at the limit", BodyLimit::WholeBody, 0ms, 1000ms, "timed out: body not complete after 1000 ms"},
        {"whole body ignores data", BodyLimit::WholeBody, 900ms, 1500ms, "timed out: body not complete after 1000 ms"},
        {"each read, quiet", BodyLimit::EachRead, 0ms, 1000ms, "timed out: no data received for 1000 ms"},
        {"each read, data renews", BodyLimit::EachRead, 900ms, 1500ms, nullptr},
        {"each read, renewed then quiet", BodyLimit::EachRead, 900ms, 1900ms,
         "timed out: no data received for 1000 ms"},
        {"clock before the head", BodyLimit::EachRead, 0ms, -5ms, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BodyTimer timer(c.kind, 1000ms, head);
        // 0ms stands for no data, so data_arrived is skipped and the limit still counts from the
        // head.
        if (c.data_at > 0ms) timer.data_arrived(head + c.data_at);
        auto late = timer.expired(head + c.now);
        if (c.expired == nullptr) {
            EXPECT_FALSE(late) << *late;
        } else {
            ASSERT_TRUE(late);
            EXPECT_EQ(*late, c.expired);
        }
        // With data at 900 ms the deadline is 1900 ms for EachRead, but stays at 1000 ms for
        // WholeBody.
        EXPECT_EQ(timer.deadline(), head + (c.kind == BodyLimit::EachRead ? c.data_at : 0ms) + 1000ms);
    }
}

}  // namespace
}  // namespace kestro::net
