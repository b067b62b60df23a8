// Byte counts at their unit edges.
#include "text/byte_size.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kestro::text {
namespace {

// Feeds format_bytes counts on both sides of its unit edges and compares the text exactly, with
// one decimal from KB upwards.
TEST(ByteSize, ChoosesTheUnitBeforeRounding) {
    struct Case {
        std::uint64_t bytes;
        const char* want;
    };
    // 1048575 is still below 1 MB, so it stays in KB: 1048575 / 1024 is 1023.999, which rounds to
    // 1024.0.
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {536870912, "512.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(format_bytes(c.bytes), c.want);
    }
}

}  // namespace
}  // namespace kestro::text
