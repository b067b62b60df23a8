// Protocol text compared and lower-cased by ASCII case, and nothing more.
#include "text/ascii_case.hpp"

#include <gtest/gtest.h>

namespace kestro::text {
namespace {

TEST(AsciiCase, FoldsOnlyAToZ) {
    EXPECT_TRUE(equal_ignoring_ascii_case("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(equal_ignoring_ascii_case("ETag", "ETa"));
    // '@' and '`' sit next to 'A' and 'a'; "İ" must not fold to "i".
    EXPECT_FALSE(equal_ignoring_ascii_case("@", "`"));
    EXPECT_FALSE(equal_ignoring_ascii_case("\xC4\xB0", "i"));
    EXPECT_TRUE(starts_with_ignoring_ascii_case("Location: /x", "location:"));
    EXPECT_TRUE(starts_with_ignoring_ascii_case("location: /x", "LOCATION:"));
    EXPECT_FALSE(starts_with_ignoring_ascii_case("Loc", "location:"));
    EXPECT_EQ(ascii_lowercase("AZ@`[az09\xC4\xB0"), "az@`[az09\xC4\xB0");
}

TEST(AsciiCase, HttpUrls) {
    for (const char* url : {"http://h/", "HTTPS://h/", "hTtP://127.0.0.1:8080/x"}) {
        EXPECT_TRUE(is_http_url(url)) << url;
    }
    for (const char* url : {"", "http:/h", "ftp://h/", "127.0.0.1:8080/x", "file:///etc", " http://h/"}) {
        EXPECT_FALSE(is_http_url(url)) << url;
    }
}

}  // namespace
}  // namespace kestro::text
