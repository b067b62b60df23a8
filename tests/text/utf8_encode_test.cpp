// Code points at the edges of each UTF-8 length, checked against the validator.
#include "text/utf8_encode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "text/unicode_text.hpp"

namespace kestro::text {
namespace {

// Appends edge code points to a string that already holds a letter and compares the whole, so
// losing the earlier text fails just like wrong bytes do.
TEST(Utf8Encode, EachLengthAtItsEdges) {
    struct Case {
        char32_t c;
        std::string want;
    };
    // 0x7F, 0x7FF and 0xFFFF are the last code points of one, two and three bytes. NUL is built by
    // count, because a C string would end before it.
    const Case cases[] = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        std::string out = "a";
        append_utf8(out, c.c);
        EXPECT_EQ(out, "a" + c.want);
        EXPECT_TRUE(is_valid_utf8(out));
    }
}

}  // namespace
}  // namespace kestro::text
