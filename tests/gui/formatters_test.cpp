// The transfer texts: speeds and remaining times at their unit edges.
#include "gui/formatters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kestro::gui {
namespace {

// Calls both formatters while the table is built, then compares the pairs by index, which is also
// what a failure trace shows.
TEST(Formatters, GiveTheTextOfEachRangeAndEdge) {
    struct Case {
        std::string got;
        std::string want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The speed unit is chosen before rounding: 1023.9 is below 1024, so it stays in bytes and
    // prints as 1024 B/s. Durations drop the fraction instead, so 59.9 gives 59s. Negative zero
    // counts as zero, while negative and non-finite values give two dashes.
    const Case cases[] = {
        {format_speed(0.0), "0 B/s"},
        {format_speed(512.4), "512 B/s"},
        {format_speed(1023.9), "1024 B/s"},
        {format_speed(1024.0), "1 KB/s"},
        {format_speed(1048575.0), "1024 KB/s"},
        {format_speed(2.5 * 1048576.0), "2.5 MB/s"},
        {format_speed(15728640.0), "15.0 MB/s"},
        {format_speed(1073741824.0), "1.0 GB/s"},
        {format_duration(0.0), "0s"},
        {format_duration(-0.0), "0s"},
        {format_duration(59.9), "59s"},
        {format_duration(60.0), "1m 00s"},
        {format_duration(65.0), "1m 05s"},
        {format_duration(3599.99), "59m 59s"},
        {format_duration(3600.0), "1h 00m"},
        {format_duration(3725.0), "1h 02m"},
        {format_duration(34.13), "34s"},
        {format_duration(1e30), "5124095576030431h 00m"},  // saturates at the largest count
        {format_duration(-1.0), "--"},
        {format_duration(std::nan("")), "--"},
        {format_duration(inf), "--"},
        {format_duration(-inf), "--"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].got, cases[i].want);
    }
}

}  // namespace
}  // namespace kestro::gui
