// The release client: the request URL, the decoding and normalisation of the
// answer, and fetch_latest_release against loopback servers.
#include <gtest/gtest.h>

#include "release/release_client.hpp"
#include "release/release_wire.hpp"
#include "release/signed_answer.hpp"
#include "support/net_fixtures.hpp"
#include "support/test_support.hpp"

namespace kestro::release {
namespace {

using namespace std::chrono_literals;

// The base is treated as plain text: nothing is parsed, escaped or checked. In "/v2/?x=a b/" only
// the last slash goes, and the path lands behind the query; "///" shrinks to nothing and leaves
// the path alone.
TEST(LatestReleaseUrl, DropsEveryTrailingSlashAndAppendsThePathUnchanged) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://releases.example", "https://releases.example/api/channels/ordune/latest"},
        {"https://releases.example/", "https://releases.example/api/channels/ordune/latest"},
        {"https://releases.example///", "https://releases.example/api/channels/ordune/latest"},
        {"https://releases.example/v2/?x=a b/", "https://releases.example/v2/?x=a b/api/channels/ordune/latest"},
        {"///", "/api/channels/ordune/latest"},
        {"", "/api/channels/ordune/latest"},
        {"ftp://odd", "ftp://odd/api/channels/ordune/latest"},
    };
    for (const auto& [base, url] : cases) EXPECT_EQ(latest_release_url(base), url) << base;
}

// The three downloads are one complete entry, one without a URL and one with little else. The
// unknown keys and the null checksum URL must not disturb the decoding. The loopback routes below
// serve the same text.
const char* kFullAnswer = R"({
  "id": "r-17", "lastModified": "2024-05-01T10:00:00Z", "unknownTop": {"nested": [1, 2, null]},
  "data": {
    "version": "1.4.2", "release-date": "2024-05-01", "summary": "Fixes",
    "launcherVersion": "2.3.0", "changelogUrl": "https://example.org/notes", "extra": false,
    "downloads": [
      {"os": "windows", "name": "Kestro Win64", "url": "https://dl/Kestro-Win64.zip",
       "mirrorUrl": "https://mirror/Kestro-Win64.zip", "sha256Url": null, "size": 12345},
      {"name": "no url here", "os": "linux"},
      {"url": "https://dl/launcher.zip", "sha256Url": "https://dl/launcher.zip.sha256"}
    ]
  }
})";

TEST(DecodeReleaseResponse, NormalisesWithDefaultsDroppingUrlLessDownloads) {
    auto full = decode_release_response(kFullAnswer);
    ASSERT_TRUE(full) << full.error();
    // The entry without a URL is dropped, so two of three remain in their order. The last one has
    // neither name nor os and gets "Download" and "misc"; a null sha256Url reads as an absent one.
    domain::ReleaseData expected{
        .version = "1.4.2",
        .downloads = {{.name = "Kestro Win64",
                       .url = "https://dl/Kestro-Win64.zip",
                       .os = "windows",
                       .mirrorUrl = "https://mirror/Kestro-Win64.zip",
                       .sha256Url = std::nullopt},
                      {.name = "Download",
                       .url = "https://dl/launcher.zip",
                       .os = "misc",
                       .mirrorUrl = std::nullopt,
                       .sha256Url = "https://dl/launcher.zip.sha256"}},
        .release_date = "2024-05-01",
        .launcherVersion = "2.3.0",
        .changelogUrl = "https://example.org/notes",
    };
    EXPECT_EQ(*full, expected);

    domain::ReleaseData bare;
    // The version is the only field here with a default of its own. Null and absent are the same
    // for it, for the downloads and for the launcher version, so all three bodies decode to this
    // value.
    bare.version = "unknown";
    for (const char* body :
         {R"({"data": {}})", R"({"data": {"version": null, "downloads": null, "launcherVersion": null}})",
          R"({"data": {"downloads": []}, "id": null})"}) {
        auto decoded = decode_release_response(body);
        ASSERT_TRUE(decoded) << body << ": " << decoded.error();
        EXPECT_EQ(*decoded, bare) << body;
    }
}

TEST(DecodeReleaseResponse, RejectsDuplicatesWrongTypesAndNonJsonAnywhere) {
    const char* kPrefix = "Failed to parse API response: ";
    struct Case {
        const char* body;
        const char* error;  // the exact text after the prefix, or nullptr: any
    };
    // A wrong type anywhere rejects the whole answer, even in the second download after a good
    // first one, and the text names the place with indexes from 0. Duplicate keys are refused
    // below ignored keys too, so the check has to cover the entire text and not just the fields
    // that are read.
    const Case cases[] = {
        {"[]", "response: expected an object, found array"},
        {R"("a plain string")", "response: expected an object, found string"},
        {R"({"id": 5, "data": {}})", "id: expected a string, found integer"},
        {R"({"data": "1.4.2"})", "data: expected an object, found string"},
        {R"({"data": {"version": 1.5}})", "data.version: expected a string, found floating-point number"},
        {R"({"data": {"summary": ["x"]}})", "data.summary: expected a string, found array"},
        {R"({"data": {"downloads": {}}})", "data.downloads: expected an array, found object"},
        {R"({"data": {"downloads": [null]}})", "data.downloads[0]: expected an object, found null"},
        {R"({"data": {"downloads": [{"url": "u"}, {"url": true}]}})",
         "data.downloads[1].url: expected a string, found boolean"},
        {R"({"data": {"version": "1", "version": "2"}})", nullptr},
        {R"({"ignored": {"k": 1, "k": 2}, "data": {}})", nullptr},
        {R"({"data": {"downloads": [{"url": "a", "os": "x", "os": "y"}]}})", nullptr},
        {"", nullptr},
        {"not json", nullptr},
        {R"({"data": {}} trailing)", nullptr},
        {R"({"data": {)", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto decoded = decode_release_response(c.body);
        ASSERT_FALSE(decoded);
        // This must stop the case on a mismatch, because the comparison below cuts the prefix off
        // by its length.
        ASSERT_TRUE(decoded.error().starts_with(kPrefix)) << decoded.error();
        if (c.error) {
            EXPECT_EQ(decoded.error().substr(std::string_view(kPrefix).size()), c.error);
        }
    }
}

TEST(DecodeReleaseResponse, AnswerWithoutDataIsMissingData) {
    for (const char* body : {"{}", R"({"data": null})", R"({"id": "x", "lastModified": "y"})"}) {
        auto decoded = decode_release_response(body);
        ASSERT_FALSE(decoded) << body;
        // The whole text is compared: this answer is valid JSON, so it does not carry the parse
        // failure prefix.
        EXPECT_EQ(decoded.error(), "API response missing 'data' field") << body;
    }
}

TEST(DecodeReleaseResponse, RolloutShareIsReadAndAnUnreadableOneHoldsTheReleaseBack) {
    // Numbers from 0 to 100 are taken as they are, both ends included. Null or no key means that
    // no share was given. Anything else, such as 101 or the string "25", becomes 0.0 and not an
    // empty value, so a broken share cannot read as no limit.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {R"(25)", 25.0},  {R"(0)", 0.0},   {R"(100)", 100.0}, {R"(12.5)", 12.5}, {R"(null)", std::nullopt},
        {R"("25")", 0.0}, {R"(101)", 0.0}, {R"(-1)", 0.0},    {R"(true)", 0.0},  {R"([50])", 0.0},
    };
    for (const auto& [value, share] : cases) {
        SCOPED_TRACE(value);
        auto decoded =
            decode_release_response(std::string(R"({"data": {"version": "2.0", "rollout": )") + value + "}}");
        // Unlike a version of the wrong type, an unreadable share does not fail the decoding; the
        // rest of the answer stays usable.
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->rollout, share);
    }
    auto without = decode_release_response(R"({"data": {"version": "2.0"}})");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->rollout, std::nullopt);
}

// A valid answer of exactly `size` bytes whose bulk is numbers under an ignored key.
std::string padded_answer(std::size_t size) {
    // The opening takes 38 bytes and the end 2, so size must be at least 40; below that the
    // unsigned subtraction wraps.
    std::string body = R"({"data": {"version": "9.9"}, "pad": [0)";
    const std::string end = "]}";
    // The loop adds two bytes at a time, so an odd gap needs one space first, which JSON allows
    // there. For size 45 the gap is 5: one space and two times ",0" fill it exactly.
    if ((size - body.size() - end.size()) % 2 != 0) body += ' ';
    while (body.size() + end.size() < size) body += ",0";
    return body + end;
}

class FetchLatestReleaseTest : public ::testing::Test {
protected:
    // The client appends this path to the base it is given, so each route is a prefix plus this
    // path and a test picks its behaviour by the base alone.
    static constexpr const char* kPath = "/api/channels/ordune/latest";

    void SetUp() override {
        auto& s = server_.server();
        s.Get(std::string("/ok") + kPath, [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kFullAnswer, "application/json");
        });
        s.Get(std::string("/nodata") + kPath, [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"id": "x"})", "application/json");
        });
        s.Get(std::string("/html") + kPath, [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>maintenance</html>", "text/html");
        });
        s.Get(std::string("/gone") + kPath, [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        s.Get(std::string("/busy") + kPath, [](const httplib::Request&, httplib::Response& res) {
            // The body is a good answer on purpose: the status has to be judged first, or this
            // would pass as a release.
            res.status = 503;
            res.set_content(kFullAnswer, "application/json");
        });
        s.Get(std::string("/old") + kPath, [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(std::string("/ok") + kPath, 301);
        });
        // Numbers in an ignored key, announced and chunked: the shape that filled memory.
        s.Get(std::string("/huge") + kPath, [](const httplib::Request&, httplib::Response& res) {
            // Here the length is announced in the head, so the client can know before reading that
            // the body is one byte too long.
            res.set_content(padded_answer(MAX_RELEASE_ANSWER_SIZE + 1), "application/json");
        });
        s.Get(std::string("/huge-chunked") + kPath, [](const httplib::Request&, httplib::Response& res) {
            // A chunked body announces no length, so the limit must also hold while the bytes are
            // being counted.
            res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
                const std::string body = padded_answer(MAX_RELEASE_ANSWER_SIZE + 1);
                sink.write(body.data(), body.size());
                sink.done();
                return true;
            });
        });
        s.Get(std::string("/at-cap") + kPath, [](const httplib::Request&, httplib::Response& res) {
            res.set_content(padded_answer(MAX_RELEASE_ANSWER_SIZE), "application/json");
        });
        s.Get(std::string("/silent") + kPath, [this](const httplib::Request&, httplib::Response& res) {
            // The handler waits before it answers, so the client does not even get a head.
            gate_.wait();
            res.set_content(kFullAnswer, "application/json");
        });
        s.Get(std::string("/slow-body") + kPath, [this](const httplib::Request&, httplib::Response& res) {
            test::serve_stalled_body(res, 1000, "application/json", "{\"data\":", gate_);
        });
        server_.start();
    }
    void TearDown() override {
        // The gate opens before the stop: the handlers of /silent and /slow-body wait on it, and a
        // server that waits for its handlers could not finish while they are held.
        gate_.open();
        server_.stop();
    }

    // Declared before the server, so it is destroyed after it and outlives the handlers that use
    // it.
    test::Gate gate_;
    test::LoopbackServer server_;
};

TEST_F(FetchLatestReleaseTest, FetchesAndDecodesTheAnswerAlsoAfterARedirect) {
    // /ok// needs its trailing slashes dropped to hit the route, and /old reaches /ok through a
    // 301.
    for (const char* base : {"/ok", "/ok//", "/old"}) {
        SCOPED_TRACE(base);
        auto release = fetch_latest_release(server_.url(base), TrustPolicy{}, 5s);
        ASSERT_TRUE(release) << release.error();
        EXPECT_EQ(release->version, "1.4.2");
        EXPECT_EQ(release->downloads.size(), 2u);
    }
    // A body of exactly the limit is still accepted; one byte more, as served by /huge, is
    // refused.
    auto at_cap = fetch_latest_release(server_.url("/at-cap"), TrustPolicy{}, 5s);
    ASSERT_TRUE(at_cap) << at_cap.error();
    EXPECT_EQ(at_cap->version, "9.9");
}

TEST_F(FetchLatestReleaseTest, EachFailureHasItsText) {
    test::RefusingLoopbackPort refusing;
    const std::string refused = refusing.url();
    const std::string schemeless = "127.0.0.1:" + std::to_string(server_.port()) + "/ok";
    struct Case {
        std::string base;
        std::string error;  // exact, or a prefix when it ends in ": "
        // The two stalled routes shorten this to 300 ms, since they always use up the whole limit.
        std::chrono::milliseconds limit = 5s;
    };
    // The first words tell how far the request came. "Failed to reach" means no response head
    // arrived, "API returned" that the status was not a success, and "Failed to parse" that the
    // body was at fault, which includes one that is too slow or too large.
    const Case cases[] = {
        {server_.url("/gone"), "API returned HTTP 404 Not Found"},
        {server_.url("/busy"), "API returned HTTP 503 Service Unavailable"},
        {server_.url("/nodata"), "API response missing 'data' field"},
        {server_.url("/html"), "Failed to parse API response: "},
        {server_.url("/silent"),
         "Failed to reach " + server_.url("/silent") + kPath + ": timed out: no response within 300 ms", 300ms},
        {server_.url("/slow-body"), "Failed to parse API response: timed out: body not complete after 300 ms", 300ms},
        {refused, "Failed to reach " + refused + kPath + ": "},
        {server_.url("/huge"), "Failed to parse API response: body larger than the limit of 4194304 bytes"},
        {server_.url("/huge-chunked"), "Failed to parse API response: body larger than the limit of 4194304 bytes"},
        {schemeless, "Failed to reach " + schemeless + kPath + ": not an absolute http:// or https:// URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        auto release = fetch_latest_release(c.base, TrustPolicy{}, c.limit);
        ASSERT_FALSE(release);
        // The texts that end in ": " go on with words from the JSON parser or the network library,
        // so only the part before them is fixed.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(release.error().starts_with(c.error)) << release.error();
        } else {
            EXPECT_EQ(release.error(), c.error);
        }
    }
}

TEST(FetchLatestReleaseTls, UntrustedCertificateMeansTheServiceCannotBeReached) {
    test::SelfSignedCertificate certificate;
    test::LoopbackServer server(certificate.cert(), certificate.key());
    // The route would serve a complete answer, so the certificate is the only thing that can make
    // this fetch fail.
    server.server().Get("/api/channels/ordune/latest", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kFullAnswer, "application/json");
    });
    server.start();
    auto release = fetch_latest_release(server.url(), TrustPolicy{}, 5s);
    ASSERT_FALSE(release);
    EXPECT_TRUE(release.error().starts_with("Failed to reach " + server.url("/api/channels/ordune/latest") + ": "))
        << release.error();
}

}  // namespace
}  // namespace kestro::release
