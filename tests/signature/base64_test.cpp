// Base64 as keys and signatures use it: the known texts, round trips, and only
// the one canonical text of each byte string accepted.
#include "signature/base64.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestro::signature {
namespace {

// Checks encode_base64() and decode_base64() against known texts and against each other, then
// feeds the decoder near misses that a lenient one would accept. bytes_of() gives the encoder a
// view of a text's bytes without copying, so the text must outlive the view.
std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(Base64, EncodesTheKnownTextsAndDecodesEveryLengthBack) {
    const std::pair<std::string, std::string> known[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\0", 3), "//4A"},
    };
    for (const auto& [plain, text] : known) {
        EXPECT_EQ(encode_base64(bytes_of(plain)), text);
        EXPECT_EQ(decode_base64(text), plain) << text;
    }
    std::string all;
    for (int i = 0; i < 70; ++i) {
        // The values wrap past 255, for example 7 * 37 + 11 = 270 becomes 14. One byte is added
        // per round, so all three padding cases recur.
        all.push_back(static_cast<char>(i * 37 + 11));
        EXPECT_EQ(decode_base64(encode_base64(bytes_of(all))), all) << all.size();
    }
}

TEST(Base64, RefusesEveryTextButTheCanonicalOne) {
    // "Zh==" and "Zm9=" have set bits in the part that padding discards: a lenient decoder would
    // read "Zh==" as "f", whose one accepted text is "Zg==".
    for (const char* text : {"Zg=", "Zg", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm 9v",
                             "Z===", "====", "Zg==Zg==", "Zm-v", "Zm_v", "Zm9v="}) {
        EXPECT_FALSE(decode_base64(text).has_value()) << '"' << text << '"';
    }
    // The explicit length keeps the four zero bytes in the text; a decoder that stopped at the
    // first would see a valid "Zm8=".
    EXPECT_FALSE(decode_base64(std::string_view("Zm8=\0\0\0\0", 8)).has_value());
}

}  // namespace
}  // namespace kestro::signature
