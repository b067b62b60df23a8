// Unicode helpers: full lower-casing and White_Space trimming.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/strict_json.hpp"
#include "text/unicode_text.hpp"

namespace kestro::text {
namespace {

// Checks the Unicode helpers on literal byte strings, then the strict JSON reader, whose result
// tests as true on success and carries an error text on failure. The JSON cases cover repeated
// keys, number types and NUL bytes.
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
    // 0xFF never occurs in UTF-8, so it becomes U+FFFD and its neighbours stay. The literal is
    // split because \xffb would be read as one hex escape.
    EXPECT_EQ(lossy_utf8("a\xff"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte (0x80 to 0xBF).
    EXPECT_FALSE(is_valid_utf8("\xc3\x28"));
}

// Names a case-blind file system takes for one file must get one key, whichever
// implementation (ICU, or the tables of the Windows build) computes it.
TEST(UnicodeText, FoldsFileNamesAsACaseBlindFileSystemComparesThem) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"\xC3\x84.dll", "\xC3\xA4.dll", true},                                          // Ä, ä
        {"lib/App.EXE", "LIB/app.exe", true},                                            // A to Z
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true},  // ΟΔΟΣ, οδος
        {"\xCF\x83", "\xCF\x82", true},                                                  // σ, ς: one upper case
        {"\xC4\xB1", "I", true},                                                         // ı, I
        {"\xC5\xBF", "s", true},                                                         // ſ, s
        {"\xC2\xB5", "\xCE\xBC", true},                                                  // µ, μ
        {"\xE1\x8E\xA0", "\xEA\xAD\xB0", true},                                          // Cherokee Ꭰ, ꭰ
        {"a.dll", "b.dll", false},
        {"\xC3\x9F", "ss", false},         // ß, ss: one to two is no file system's
        {"a\xCC\x88", "\xC3\xA4", false},  // unnormalised: other names
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(fold_file_name(c.a) == fold_file_name(c.b), c.same);
    }
    EXPECT_EQ(fold_file_name("Dir/\xC3\x84\xFF"), "dir/\xC3\xA4\xEF\xBF\xBD");
}

TEST(StrictJson, RejectsDuplicatesAtAnyDepthButNotAcrossObjects) {
    EXPECT_TRUE(parse_strict_json(R"({"a": {"k": 1}, "b": {"k": 2}, "c": [{"k": 1}, {"k": 2}]})"));
    EXPECT_FALSE(parse_strict_json(R"({"a": {"k": 1, "k": 2}})"));
    EXPECT_FALSE(parse_strict_json(R"([{"x": 1, "x": 1}])"));
    // A scope leaves the objects below an unchecked one alone.
    auto top_only = [](const std::vector<std::string>& path) { return path.empty(); };
    // The scope holds for the empty path alone, so the repeated k and j further down pass, while
    // the repeated top-level a in the next case does not.
    EXPECT_TRUE(parse_strict_json(R"({"a": {"k": 1, "k": 2, "n": [{"j": 1, "j": 2}]}})", top_only));
    EXPECT_FALSE(parse_strict_json(R"({"a": 1, "a": 2})", top_only));
    // The last number is 2^64, one more than an unsigned 64-bit integer holds, so it too is read
    // as a float.
    auto floats = parse_strict_json("[1.0, 1e3, 18446744073709551616]");
    ASSERT_TRUE(floats);
    for (const auto& v : *floats) EXPECT_TRUE(v.is_number_float());
}

TEST(StrictJson, ANulByteIsAnErrorWithItsPosition) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view text;
        const char* position;
    };
    // nlohmann alone takes a NUL between tokens for the end of the input.
    const Case cases[] = {
        {"{}\0garbage"sv, "line 1, column 3"},  {"{\"a\": 1\0}"sv, "line 1, column 8"},
        {"{\"a\":\n\0}"sv, "line 2, column 1"}, {"\0"sv, "line 1, column 1"},
        {"tr\0ue"sv, "line 1, column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_strict_json(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().find(c.position), std::string::npos) << parsed.error();
        EXPECT_NE(parsed.error().find("NUL"), std::string::npos) << parsed.error();
    }
    // Inside a string the reader's own text names it; an earlier fault is still the one reported.
    auto in_string = parse_strict_json("[\"a\0\"]"sv);
    ASSERT_FALSE(in_string);
    EXPECT_NE(in_string.error().find("U+0000"), std::string::npos) << in_string.error();
    // The x in column 2 already breaks the syntax, so the message must not speak of the NUL behind
    // it.
    auto earlier = parse_strict_json("[x, \0]"sv);
    ASSERT_FALSE(earlier);
    EXPECT_EQ(earlier.error().find("NUL"), std::string::npos) << earlier.error();
}

}  // namespace
}  // namespace kestro::text
