// Signed release answers against a loopback service: the signature over the exact
// bytes, then the sequence and expiry, the replay guard and the inline digests,
// each failure with its text, and a launcher without keys that ignores all of it.
#include "release/signed_answer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "release/release_client.hpp"
#include "support/route_server.hpp"
#include "support/signing_key.hpp"
#include "support/test_support.hpp"

namespace kestro::release {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;
using test::SigningKey;

// The same 64-digit value in both cases: answer() writes the upper-case form and the first test
// expects the lower-case one, so a digest passed through unchanged would fail there.
const std::string kDigest(64, 'a');
const std::string kDigestUpper(64, 'A');

// An answer like the packer writes; `data` is merged over the defaults (null removes a key).
std::string answer(const json& data = json::object()) {
    // In the nested braces of "downloads" the outermost pair is the array, the next is its one
    // object and the innermost are the object's key and value pairs.
    json d = {{"version", "6.0.0"},
              {"sequence", 5},
              {"expires", "2027-01-20T00:00:00Z"},
              {"downloads",
               {{{"name", "Kestro Ordune (Windows .zip)"},
                 {"url", "https://files.example/KestroOrdune-6.0.0-Win64.zip"},
                 {"sha256Url", "https://files.example/KestroOrdune-6.0.0-Win64.zip.sha256"},
                 {"sha256", kDigestUpper}}}}};
    // A merge patch replaces arrays whole. A case that passes its own "downloads" therefore drops
    // the default entry with its name, which is why the error for the short digest speaks of
    // "Download".
    d.merge_patch(data);
    // Object keys are dumped in sorted order, so two calls with the same `data` give the same
    // bytes. The table below relies on it when it builds the served body and the signed body with
    // separate calls.
    return json{{"id", "ordune-6.0.0"}, {"data", d}}.dump(2) + "\n";
}

class SignedAnswer : public ::testing::Test {
protected:
    void SetUp() override { server_.start(); }

    // Clearing first drops the routes of the previous case and its request counts. With nullopt
    // the .sig route stays unserved, and a request for it is answered with 404.
    void serve(std::string body, std::optional<std::string> signature) {
        server_.clear();
        server_.serve("/api/channels/ordune/latest", std::move(body));
        if (signature) server_.serve("/api/channels/ordune/latest.sig", std::move(*signature));
    }
    // Counts requests since the last serve(), including those answered with 404: the "missing
    // .sig" case also expects exactly one.
    int signature_requests() { return server_.hits("/api/channels/ordune/latest.sig"); }

    // The clock is fixed at midnight UTC on 1 January 2027, so results do not depend on the day
    // the test runs. The default expiry lies 19 days ahead of it, and 2026-12-31T23:59:59Z one
    // second behind.
    TrustPolicy policy(std::vector<signature::PublicKey> keys) const {
        return TrustPolicy{std::move(keys), dir_ / "release-sequence", sys_days{2027y / January / 1}};
    }

    // The tests hand the policy first_ alone, first_ and second_, or no key; stranger_ signs but
    // is never in the list.
    SigningKey first_, second_, stranger_;
    test::TempDir dir_;
    test::RouteServer server_;
};

TEST_F(SignedAnswer, ATrustedAnswerCarriesItsDigestsAndRecordsItsSequence) {
    const std::string body = answer();
    // The signature is made over the very string that is served. The line break after it must be
    // tolerated; the damaged-file test signs without one.
    serve(body, first_.sign_base64(body) + "\n");

    auto release = fetch_latest_release(server_.url(), policy({first_.public_key(), second_.public_key()}));
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version, "6.0.0");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(release->trusted, (domain::TrustedAnswer{5, "2027-01-20T00:00:00Z"}));
    ASSERT_EQ(release->downloads.size(), 1u);
    EXPECT_EQ(release->downloads[0].sha256, kDigest) << "digests are compared in lower case";
    EXPECT_EQ(release->downloads[0].sha256Url, "https://files.example/KestroOrdune-6.0.0-Win64.zip.sha256");
    EXPECT_EQ(test::read_file(dir_ / "release-sequence"), "5\n");
}

// Some cases break two rules at once and expect the text of the check that comes first: signature
// before expiry, expiry before sequence.
TEST_F(SignedAnswer, EachFailedCheckRefusesTheAnswerWithItsTextInOrder) {
    const std::string kRefused = "Release signature check failed: ";
    const std::string kNoMatch = kRefused + "the signature does not match the answer: ";
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> signed_body;  // what the signature covers; nullopt: no .sig served
        // May be null only where signed_body is nullopt, since the loop dereferences it whenever
        // there is a body to sign.
        const SigningKey* signer;
        std::optional<std::string> stored;  // the sequence file before
        std::string error;                  // empty: trusted
    };
    const std::string good = answer();
    std::string flipped = good;
    // With sorted keys the first "6.0.0" stands in the download's sha256Url, so the changed byte
    // leaves valid JSON of the same length and only the signature can tell.
    flipped[flipped.find("6.0.0")] = '7';
    // Marks the cases whose signature covers the served body itself, so that the refusal has to
    // come from a check after the signature.
    auto self = [](std::string b) { return std::optional<std::string>(std::move(b)); };
    // A sequence equal to the stored one passes, 5 against 5, while 5 against 6 is refused. A
    // sequence of the wrong type fails as a parse error, without the signature prefix.
    const Case cases[] = {
        {"second key only (rotation)", good, good, &second_, std::nullopt, ""},
        {"equal sequence", good, good, &first_, "5\n", ""},
        {"one flipped byte", flipped, good, &first_, std::nullopt,
         kNoMatch + "no signature verifies with a trusted key"},
        {"unknown key", good, good, &stranger_, std::nullopt, kNoMatch + "no signature verifies with a trusted key"},
        {"missing .sig", good, std::nullopt, nullptr, std::nullopt,
         kRefused + "no signature: " + server_.url("/api/channels/ordune/latest.sig") + " returned HTTP 404 Not Found"},
        {"expired and unsigned: the signature comes first", answer({{"expires", "2020-01-01T00:00:00Z"}}), good,
         &first_, std::nullopt, kNoMatch + "no signature verifies with a trusted key"},
        {"no sequence", answer({{"sequence", nullptr}}), self(answer({{"sequence", nullptr}})), &first_, std::nullopt,
         kRefused + "the answer has no sequence"},
        {"sequence 0", answer({{"sequence", 0}}), self(answer({{"sequence", 0}})), &first_, std::nullopt,
         kRefused + "the answer's sequence 0 is below 1"},
        {"sequence as text", answer({{"sequence", "5"}}), self(answer({{"sequence", "5"}})), &first_, std::nullopt,
         "Failed to parse API response: data.sequence: expected an integer, found string"},
        {"no expiry", answer({{"expires", nullptr}}), self(answer({{"expires", nullptr}})), &first_, std::nullopt,
         kRefused + "the answer has no expiry"},
        {"expiry in another form", answer({{"expires", "2027-01-20"}}), self(answer({{"expires", "2027-01-20"}})),
         &first_, std::nullopt, kRefused + "the answer's expiry \"2027-01-20\" is not a UTC time"},
        {"expired, and older: the expiry comes first", answer({{"expires", "2026-12-31T23:59:59Z"}}),
         self(answer({{"expires", "2026-12-31T23:59:59Z"}})), &first_, "9\n",
         kRefused + "the answer expired at 2026-12-31T23:59:59Z"},
        {"replayed older sequence", good, good, &first_, "6\n",
         kRefused + "the answer's sequence 5 is older than 6, the highest accepted before"},
        {"digest that is not 64 hex digits", answer({{"downloads", {{{"url", "u"}, {"sha256", "abc"}}}}}),
         self(answer({{"downloads", {{{"url", "u"}, {"sha256", "abc"}}}}})), &first_, std::nullopt,
         kRefused + "the sha256 of Download is not 64 hexadecimal digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted case leaves "5\n" behind, which the next case would otherwise start from.
        std::filesystem::remove(dir_ / "release-sequence");
        if (c.stored) test::write_file(dir_ / "release-sequence", *c.stored);
        std::optional<std::string> signature;
        if (c.signed_body) signature = c.signer->sign_base64(*c.signed_body);
        serve(c.body, signature);

        auto release = fetch_latest_release(server_.url(), policy({first_.public_key(), second_.public_key()}));
        EXPECT_EQ(signature_requests(), 1) << "fetched right after the answer";
        if (c.error.empty()) {
            ASSERT_TRUE(release) << release.error();
            EXPECT_TRUE(release->trusted.has_value());
        } else {
            ASSERT_FALSE(release);
            EXPECT_EQ(release.error(), c.error);
        }
        // A stored value is expected back unchanged, also in the equal case, where 5 is written
        // over 5. Without one, the file holds "5\n" after an accepted answer and reads as empty
        // after a refused one.
        EXPECT_EQ(test::read_file(dir_ / "release-sequence"), c.stored.value_or(c.error.empty() ? "5\n" : ""))
            << "only an accepted answer moves the sequence";
    }
}

// The launcher only ever replaces the file whole: a damaged one must not cost it
// every later update. The guard starts again from the answer it accepts.
TEST_F(SignedAnswer, ADamagedSequenceFileCountsAsNoneAndIsReplaced) {
    const fs::path file = dir_ / "release-sequence";
    const std::string good = answer();
    // Served once for the whole test: each fetch below gets the same answer with sequence 5, and
    // only the file on disk changes.
    serve(good, first_.sign_base64(good));
    const std::string warning = "Warning: " + file.string() +
                                " does not hold a sequence number, taken as no accepted sequence; the next "
                                "accepted answer replaces it\n";
    // A word, an empty file, and a number followed by a second line: the last shows that a valid
    // first line is not enough.
    for (const std::string& damage : {std::string("six\n"), std::string(""), std::string("9\n9\n")}) {
        SCOPED_TRACE(damage);
        test::write_file(file, damage);
        testing::internal::CaptureStderr();
        auto release = fetch_latest_release(server_.url(), policy({first_.public_key()}));
        // The capture is ended before any ASSERT can leave the test, because googletest allows
        // only one stderr capture at a time.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
        ASSERT_TRUE(release) << release.error();
        EXPECT_EQ(test::read_file(file), "5\n");
    }

    // The guard holds again from there on.
    test::write_file(file, "6\n");
    auto replayed = fetch_latest_release(server_.url(), policy({first_.public_key()}));
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error(),
              "Release signature check failed: the answer's sequence 5 is older than 6, the highest accepted before");

    // A path that can be neither read nor replaced: the sound answer is still used.
    fs::remove(file);
    // A directory in the file's place makes both the read and the later write fail, so two
    // warnings are expected, in that order.
    fs::create_directory(file);
    testing::internal::CaptureStderr();
    auto release = fetch_latest_release(server_.url(), policy({first_.public_key()}));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(release) << release.error();
    EXPECT_TRUE(err.starts_with("Warning: Failed to read " + file.string() + ": ")) << err;
    // The leading line break checks that the second warning starts on a line of its own.
    EXPECT_NE(err.find("\nWarning: Failed to record release sequence 5 in " + file.string() + ": "), std::string::npos)
        << err;
}

// The signature text is held to the answer's own limit: a valid line followed by
// more than that is not read to its end.
TEST_F(SignedAnswer, ASignatureTextOverTheAnswersLimitIsRefused) {
    const std::string body = answer();
    // The padding alone fills the limit, so the signature line and its line break push the text
    // over it.
    serve(body, first_.sign_base64(body) + "\n" + std::string(MAX_RELEASE_ANSWER_SIZE, '\n'));
    auto release = fetch_latest_release(server_.url(), policy({first_.public_key()}));
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error(), fmt::format("Release signature check failed: no signature: Failed to read {}: body "
                                           "larger than the limit of {} bytes",
                                           server_.url("/api/channels/ordune/latest.sig"), MAX_RELEASE_ANSWER_SIZE));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "release-sequence"));
}

TEST_F(SignedAnswer, ALauncherWithoutKeysIgnoresSignaturesAndTheSignedKeys) {
    // Values of any type: a launcher without keys treats them as unknown keys.
    const std::string body = answer({{"sequence", "not a number"}, {"expires", 3}});
    // The .sig is served although it must not be asked for, so the count of 0 below comes from the
    // launcher and not from a missing route.
    serve(body, "not a signature");

    // With an empty key list the answer is accepted despite a text sequence, which the table above
    // shows to be a parse error once keys are present.
    auto release = fetch_latest_release(server_.url(), policy({}));
    ASSERT_TRUE(release) << release.error();
    EXPECT_FALSE(release->trusted.has_value());
    ASSERT_EQ(release->downloads.size(), 1u);
    EXPECT_FALSE(release->downloads[0].sha256.has_value()) << "an unverified digest is never used";
    EXPECT_EQ(signature_requests(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "release-sequence"));
    // And the build's own default: this test program has no keys built in.
    EXPECT_EQ(std::string(RELEASE_PUBLIC_KEYS), "");
}

}  // namespace
}  // namespace kestro::release
