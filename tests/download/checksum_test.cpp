// SHA-256 digests of files, the comparison rules for the expected text, and the
// checksum fetch against a loopback server.
#include <gtest/gtest.h>

#include <filesystem>

#include "download/checksum.hpp"
#include "download/sha256_thread.hpp"
#include "support/net_fixtures.hpp"
#include "support/test_support.hpp"

namespace kestro::download {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The digest of zero bytes, in both letter cases. The verification tests run against a file with
// no content, so they can use these constants as the right answer.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kEmptyDigestUpper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

// With 8192-byte reads the million bytes take 122 full buffers (999424 bytes) and a last read of
// 576, so stale bytes left in the buffer after a short read would change the digest.
TEST(Sha256File, MatchesKnownDigestsAcrossManyBufferFills) {
    test::TempDir dir;
    struct Case {
        std::string content;
        const char* digest;
    };
    const Case cases[] = {
        {"", kEmptyDigest},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // A million bytes: many 8192-byte reads and a short last one.
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // The trace shows the size, since printing the content would put a million characters into
        // a failure message.
        SCOPED_TRACE(c.content.size());
        test::write_file(dir / "f", c.content);
        auto digest = crypto::sha256_file(dir / "f");
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(*digest, c.digest);
    }
}

// The digest a download takes on its own thread: the same as one taken in place,
// whatever the pieces (beyond its buffers' size, many more than its buffers), and
// from nothing again after reset.
TEST(Sha256Thread, GivesTheDigestOfEverythingGivenInOrder) {
    Sha256Thread hash;
    // Asking for the digest before the first update must neither block nor spoil the state: the
    // pieces below go into the same object and their digest has to come out right.
    EXPECT_EQ(hash.hex(), kEmptyDigest);
    std::string all;
    for (std::size_t i = 0; i < 300; ++i) {
        // Lengths jump around on purpose: i = 0 gives 700000 bytes, i = 1 gives 97, i = 50 gives
        // 4850 + 700000 = 704850, i = 52 gives 44. The letter changes with i, so swapped
        // neighbours change the digest. The piece is destroyed at the end of each pass, so update
        // must not need the caller's buffer once it has returned.
        const std::string piece(i * 97 % 5000 + (i % 50 == 0 ? 700000 : 0), static_cast<char>('a' + i % 26));
        hash.update(piece.data(), piece.size());
        all += piece;
    }
    // The reference digest is taken over the joined bytes in a single call on this thread.
    crypto::Sha256 direct;
    direct.update(all.data(), all.size());
    EXPECT_TRUE(hash.ok());
    EXPECT_EQ(hash.hex(), direct.hex());
    // The "x" must vanish with the reset; if it survived, the result would be the digest of "xabc"
    // and not the known one of "abc".
    hash.update("x", 1);
    hash.reset();
    hash.update("abc", 3);
    EXPECT_EQ(hash.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(VerifySha256, ComparesTheTrimmedTextIgnoringAsciiCaseOnly) {
    test::TempDir dir;
    auto file = dir / "empty.bin";
    test::write_file(file, "");
    const std::string lower = kEmptyDigest;
    const std::string upper = kEmptyDigestUpper;
    struct Case {
        std::string expected;
        std::optional<std::string> mismatch_shown;  // none: the file matches
    };
    // Only the last of the 64 digits differs (5 becomes 6), so a comparison that stopped early
    // would accept it.
    std::string one_off_upper = upper;
    one_off_upper[63] = '6';
    // A mismatch shows the expected text after trimming and ASCII lower-casing, which is why
    // "EMPTY.BIN" comes back as "empty.bin". The first word has to be the digest exactly: a
    // trailing "-" makes it 65 characters long and a cut one has 63, and both fail.
    const Case cases[] = {
        {lower, std::nullopt},
        {upper, std::nullopt},
        {lower + "\n", std::nullopt},
        {"  " + upper + " \r\n", std::nullopt},
        {"\xC2\xA0\xE3\x80\x80" + lower + "\t\xE2\x80\xA8", std::nullopt},  // U+00A0, U+3000, U+2028
        // sha256sum's layout: the first word is the digest; a mismatch shows the whole text.
        {lower + "  empty.bin", std::nullopt},
        {upper + " *EMPTY.BIN\n", std::nullopt},
        {lower + "\tempty.bin\n" + one_off_upper + "  other.bin", std::nullopt},
        {one_off_upper + "  EMPTY.BIN", lower.substr(0, 63) + "6  empty.bin"},
        {lower + "-  empty.bin", lower + "-  empty.bin"},
        {one_off_upper, lower.substr(0, 63) + "6"},
        {lower.substr(0, 63), lower.substr(0, 63)},
        {"", ""},
        {"\xC3\x89" + upper.substr(1), "\xC3\xA9" + lower.substr(1)},  // É: non-ASCII never folds to match
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto result = verify_sha256(file, c.expected);
        if (!c.mismatch_shown) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "checksum mismatch: expected " + *c.mismatch_shown + ", got " + lower);
        }
    }
}

// Both texts carry the Linux error numbers, 2 for a missing file and 21 for a directory. The
// expected digest is the one of no content, so a file that failed to open but was hashed as zero
// bytes would wrongly pass.
TEST(VerifySha256, UnopenableAndUnreadableFilesFailWithTheSystemError) {
    test::TempDir dir;
    auto missing = dir / "missing.bin";
    auto result = verify_sha256(missing, kEmptyDigest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to open " + missing.string() + ": No such file or directory (os error 2)");

    // The platform layer refuses to open a directory for reading.
    auto unreadable = verify_sha256(dir.path(), kEmptyDigest);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Failed to open " + dir.path().string() + ": Is a directory (os error 21)");
}

// Serves one route for each way a checksum body can arrive: well formed, badly encoded, absent,
// too long, redirected or stalled.
class FetchChecksumTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server_.server();
        s.Get("/plain.sha256", [](const httplib::Request&, httplib::Response& res) {
            // The byte-order mark comes before the space, so trimming from the left stops at once
            // and keeps both; the line ending on the right goes.
            res.set_content(std::string("\xEF\xBB\xBF ") + kEmptyDigestUpper + "\r\n", "text/plain");
        });
        s.Get("/invalid-utf8", [](const httplib::Request&, httplib::Response& res) {
            // The literal is split because a hex escape takes every hex digit that follows it:
            // written in one piece, the c and d would become part of the escape.
            res.set_content(
                " ab\xFF"
                "cd\n",
                "text/plain");
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        s.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
            // The body is 64 + 65536 = 65600 bytes. Trimmed it would be a valid digest, so the
            // refusal shows that the limit applies to the raw body.
            res.set_content(std::string(kEmptyDigest) + std::string(MAX_CHECKSUM_TEXT_SIZE, ' '), "text/plain");
        });
        s.Get("/moved",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/plain.sha256", 301); });
        s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
            test::serve_stalled_body(res, 64, "text/plain", "e3b0", gate_);
        });
        server_.start();
    }
    void TearDown() override {
        // The gate opens first so that a handler still waiting on it can return before the server
        // is stopped.
        gate_.open();
        server_.stop();
    }
    test::Gate gate_;
    test::LoopbackServer server_;
};

TEST_F(FetchChecksumTest, ReturnsTheBodyTrimmedOfWhiteSpaceAndDecodedLossily) {
    // The byte-order mark is not white space, so it stays (and will not match later).
    auto plain = fetch_checksum(server_.url("/plain.sha256"), 5s);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, std::string("\xEF\xBB\xBF ") + kEmptyDigestUpper);

    // The redirect is followed to the plain route, so both calls must give the same text.
    auto moved = fetch_checksum(server_.url("/moved"), 5s);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, *plain);

    auto lossy = fetch_checksum(server_.url("/invalid-utf8"), 5s);
    ASSERT_TRUE(lossy) << lossy.error();
    // The invalid byte becomes U+FFFD, three bytes in UTF-8, and the text around it survives; the
    // leading space and the final newline are trimmed.
    EXPECT_EQ(*lossy,
              "ab\xEF\xBF\xBD"
              "cd");
}

TEST_F(FetchChecksumTest, FailuresNameTheUrlAndTheCause) {
    const std::string missing = server_.url("/missing");
    auto not_found = fetch_checksum(missing, 5s);
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error(), "Checksum URL " + missing + " returned HTTP 404 Not Found");

    test::RefusingLoopbackPort refusing;
    const std::string refused = refusing.url("/x.sha256");
    auto unreachable = fetch_checksum(refused, 5s);
    ASSERT_FALSE(unreachable);
    // Only the prefix is compared, because the rest is the cause of the refused connection, whose
    // wording is not fixed here.
    EXPECT_TRUE(unreachable.error().starts_with("Failed to fetch checksum from " + refused + ": "))
        << unreachable.error();

    const std::string huge = server_.url("/huge");
    auto capped = fetch_checksum(huge, 5s);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(),
              "Failed to read checksum body from " + huge + ": body larger than the limit of 65536 bytes");

    const std::string schemeless = "127.0.0.1:" + std::to_string(server_.port()) + "/plain.sha256";
    auto guessed = fetch_checksum(schemeless, 5s);
    ASSERT_FALSE(guessed);
    EXPECT_EQ(guessed.error(),
              "Failed to fetch checksum from " + schemeless + ": not an absolute http:// or https:// URL");

    // The head arrives but the body does not finish, so the text says "read checksum body" and not
    // "fetch checksum". The 200 ms passed in is the limit the message quotes.
    const std::string stalled = server_.url("/stall-body");
    auto cut = fetch_checksum(stalled, 200ms);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(),
              "Failed to read checksum body from " + stalled + ": timed out: body not complete after 200 ms");
}

}  // namespace
}  // namespace kestro::download
