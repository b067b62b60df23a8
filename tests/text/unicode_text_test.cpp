// Unicode helpers: full lower-casing and White_Space trimming.
#include <gtest/gtest.h>

#include "text/strict_json.hpp"
#include "text/unicode_text.hpp"

namespace kestro::text {
namespace {

TEST(UnicodeText, LowerCasesFullyAndTrimsUnicodeWhiteSpace) {
    EXPECT_EQ(to_lower("C:\\Temp\\ARCHIVE.ZIP"), "c:\\temp\\archive.zip");
    EXPECT_EQ(to_lower("İ"), "i\xCC\x87") << "full mapping: one character becomes two";
    EXPECT_EQ(to_lower("ÄÖÜ ΣΑΣ"), "äöü σας") << "final sigma in context";
    EXPECT_EQ(trim_white_space("\xE3\x80\x80\t abc def\r\n\xC2\xA0\xE2\x80\xA8"), "abc def");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                               "x"),
              "\xE2\x80\x8B"
              "x")
        << "zero-width space is not White_Space";
    EXPECT_EQ(trim_white_space(" \n "), "");
    EXPECT_EQ(lossy_utf8("a\xff"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_FALSE(is_valid_utf8("\xc3\x28"));
}

TEST(StrictJson, RejectsDuplicatesAtAnyDepthButNotAcrossObjects) {
    EXPECT_TRUE(parse_strict_json(R"({"a": {"k": 1}, "b": {"k": 2}, "c": [{"k": 1}, {"k": 2}]})"));
    EXPECT_FALSE(parse_strict_json(R"({"a": {"k": 1, "k": 2}})"));
    EXPECT_FALSE(parse_strict_json(R"([{"x": 1, "x": 1}])"));
    auto floats = parse_strict_json("[1.0, 1e3, 18446744073709551616]");
    ASSERT_TRUE(floats);
    for (const auto& v : *floats) EXPECT_TRUE(v.is_number_float());
}

}  // namespace
}  // namespace kestro::text
