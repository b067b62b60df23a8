// Reading the launcher's version text as three numbers.
#include <gtest/gtest.h>

#include "domain/launcher_version.hpp"

namespace kestro::domain {
namespace {

using Version = std::array<std::uint32_t, 3>;

// Each number may carry one leading plus sign and leading zeros, so "+2.+2.+1" reads as 2.2.1. The
// largest accepted value is 4294967295, which is 2^32 - 1; one more no longer fits and gives no
// version instead of wrapping to 0.
TEST(LauncherVersion, ReadsThreeUnsigned32BitNumbers) {
    struct Case {
        const char* text;
        std::optional<Version> expected;
    };
    const Case cases[] = {
        {"2.2.0", Version{2, 2, 0}},
        {"+2.+2.+1", Version{2, 2, 1}},
        {"002.010.0003", Version{2, 10, 3}},
        {"4294967295.0.0", Version{4294967295u, 0, 0}},
        {"4294967296.0.0", std::nullopt},
        {"2.2", std::nullopt},
        {"2.2.0.1", std::nullopt},
        {"2.2.1-beta", std::nullopt},
        {" 2.2.1", std::nullopt},
        {"2.2.1 ", std::nullopt},
        {"2..1", std::nullopt},
        {"2.2.", std::nullopt},
        {"", std::nullopt},
        {"++2.2.1", std::nullopt},
        {"-2.2.1", std::nullopt},
        {"2.+.1", std::nullopt},
        {"v2.2.1", std::nullopt},
        {"\xd9\xa2.2.1", std::nullopt},  // an Arabic-Indic digit is not a digit here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_launcher_version(c.text), c.expected);
    }
}

// The parsed arrays compare element by element as numbers: 2.9.9 sorts below 2.10.0, where a
// comparison of the texts would put "9" after "1". Dereferencing is fine here because each of
// these texts parses.
TEST(LauncherVersion, OrdersByMajorThenMinorThenPatch) {
    EXPECT_LT(*parse_launcher_version("2.2.0"), *parse_launcher_version("2.2.1"));
    EXPECT_LT(*parse_launcher_version("2.9.9"), *parse_launcher_version("2.10.0"));
    EXPECT_LT(*parse_launcher_version("2.99.99"), *parse_launcher_version("3.0.0"));
    EXPECT_EQ(*parse_launcher_version("2.2.1"), *parse_launcher_version("+2.02.1"));
}

}  // namespace
}  // namespace kestro::domain
