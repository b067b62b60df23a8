// The WinHTTP client against the Linux-side loopback servers: the same contract
// as the libcurl client (status lines, lengths, bodies, redirects, TLS, time
// limits, cancellation), the proxy from the user's Internet settings, and the
// digest and checksum fetch built on them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "download/checksum.hpp"
#include "lane_support.hpp"
#include "loopback_support.hpp"
#include "net/http_client.hpp"

namespace kestro::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TestCaInRootStore : public ::testing::Environment {
public:
    void SetUp() override { test::trust_test_ca(); }
    void TearDown() override { test::distrust_test_ca(); }
};
const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TestCaInRootStore);

HttpClient client(std::chrono::milliseconds head = 5s, std::chrono::milliseconds body = 5s,
                  BodyLimit kind = BodyLimit::WholeBody) {
    auto c = HttpClient::create({.head_limit = head, .body_limit = body, .body_limit_kind = kind});
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
}

struct RouteCase {
    std::string url;
    const char* status;  // status line, or empty when the request itself fails
    std::optional<std::uint64_t> length;
    const char* body_or_error;  // the whole body, or a part of the failure text
};

TEST(WinHttpClient, AnswersEachRouteWithItsStatusLengthAndBody) {
    using test::http_url;
    const RouteCase cases[] = {
        {http_url("/fixed"), "200 OK", 12, "hello, world"},
        {http_url("/empty"), "200 OK", 0, ""},
        {http_url("/chunked-one"), "200 OK", std::nullopt, "single chunk"},
        {http_url("/missing"), "404 Not Found", 0, ""},
        {http_url("/unavailable"), "503 Service Unavailable", 0, ""},
        {http_url("/teapot"), "418 <unknown status code>", 0, ""},
        {http_url("/moved"), "200 OK", 12, "hello, world"},
        {http_url("/hop/10"), "200 OK", 7, "arrived"},
        {http_url("/to-https"), "200 OK", 12, "hello, world"},
        {test::https_url("/to-http"), "200 OK", 12, "hello, world"},
        {test::https_url("/hop/3"), "200 OK", 7, "arrived"},
        {http_url("/hop/11"), "", std::nullopt, "redirect"},
        {http_url("/loop"), "", std::nullopt, "redirect"},
        {test::untrusted_https_url("/fixed"), "", std::nullopt, "TLS failure: "},
        {"http://127.0.0.1:1/refused", "", std::nullopt, "connect"},
        {"ftp://127.0.0.1/file", "", std::nullopt, "not an absolute http:// or https:// URL"},
        {"127.0.0.1/fixed", "", std::nullopt, "not an absolute http:// or https:// URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto response = client().get(c.url);
        if (*c.status == '\0') {
            ASSERT_FALSE(response) << response->status_line();
            EXPECT_NE(response.error().find(c.body_or_error), std::string::npos) << response.error();
            continue;
        }
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status_line(), c.status);
        EXPECT_EQ(response->content_length(), c.length);
        auto body = response->read_all(1 << 20);
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, c.body_or_error);
    }
    // Never to a file: Windows refuses the hop, Wine asks the same server for that path.
    auto to_file = client().get(test::http_url("/to-file"));
    EXPECT_TRUE(!to_file || !to_file->is_success());
}

TEST(WinHttpClient, StreamsInPiecesNoLargerThanAskedAndStopsWhenTheSinkSays) {
    auto response = client().get(test::http_url("/chunked-many"));
    ASSERT_TRUE(response) << response.error();
    std::string body;
    std::size_t largest = 0;
    auto end = response->stream(7, [&](std::span<const char> piece) {
        largest = std::max(largest, piece.size());
        body.append(piece.data(), piece.size());
        return true;
    });
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(*end, StreamEnd::Complete);
    EXPECT_LE(largest, 7u);
    EXPECT_EQ(body.size(), 2000u);
    EXPECT_EQ(body.substr(1990), "0123456789");

    auto stopped = client().get(test::http_url("/chunked-many"));
    ASSERT_TRUE(stopped) << stopped.error();
    int calls = 0;
    auto stop = stopped->stream(10, [&](std::span<const char>) { return ++calls < 3; });
    ASSERT_TRUE(stop) << stop.error();
    EXPECT_EQ(*stop, StreamEnd::Stopped);
    EXPECT_EQ(calls, 3);

    auto throwing = client().get(test::http_url("/chunked-many"));
    ASSERT_TRUE(throwing) << throwing.error();
    EXPECT_THROW(throwing->stream(10, [](std::span<const char>) -> bool { throw std::runtime_error("sink"); }),
                 std::runtime_error);
}

TEST(WinHttpClient, BodyCutShortOfItsLengthOrOverTheCapFails) {
    auto dropped = client().get(test::http_url("/drop"));
    ASSERT_TRUE(dropped) << dropped.error();
    std::string body;
    auto end = dropped->stream(64, [&](std::span<const char> piece) {
        body.append(piece.data(), piece.size());
        return true;
    });
    ASSERT_FALSE(end);
    EXPECT_EQ(body, std::string(100, 'x')) << "what came before the drop still reaches the sink";

    auto capped = client().get(test::http_url("/chunked-many"));
    ASSERT_TRUE(capped) << capped.error();
    auto all = capped->read_all(1999);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(), "body larger than the limit of 1999 bytes");
    // The announced length is enough: the stalled rest is never waited for.
    auto announced = client().get(test::http_url("/stall-body"));
    ASSERT_TRUE(announced) << announced.error();
    EXPECT_EQ(announced->read_all(99).error(), "body larger than the limit of 99 bytes");
}

TEST(WinHttpClient, SendsOnlyTheHeadersItIsGivenAndReadsTheAnswersHeaders) {
    auto plain = client().get(test::http_url("/headers"));
    ASSERT_TRUE(plain) << plain.error();
    auto names = plain->read_all(1 << 20);
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(names->find("User-Agent"), std::string::npos) << *names;
    EXPECT_EQ(names->find("Cookie"), std::string::npos) << *names;
    EXPECT_NE(names->find("Host"), std::string::npos) << *names;
    EXPECT_EQ(plain->header("content-LENGTH"), std::to_string(names->size()));
    EXPECT_EQ(plain->header("Content-Range"), std::nullopt);

    auto given = client().get(test::http_url("/headers"), nullptr, {"Range: bytes=0-", "X-Kestro-Probe: 1"});
    ASSERT_TRUE(given) << given.error();
    auto more = given->read_all(1 << 20);
    ASSERT_TRUE(more) << more.error();
    EXPECT_NE(more->find("Range;"), std::string::npos) << *more;
    EXPECT_NE(more->find("X-Kestro-Probe"), std::string::npos) << *more;
}

TEST(WinHttpClient, TimeLimitsOfTheHeadAndTheBody) {
    auto start = Clock::now();
    auto head = client(200ms, 10s).get(test::http_url("/stall-head"));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), "timed out: no response within 200 ms");
    EXPECT_LT(Clock::now() - start, 5s);

    auto stalled = client(5s, 200ms, BodyLimit::EachRead).get(test::http_url("/stall-body"));
    ASSERT_TRUE(stalled) << stalled.error();
    std::string body;
    auto end = stalled->stream(64, [&](std::span<const char> piece) {
        body.append(piece.data(), piece.size());
        return true;
    });
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "timed out: no data received for 200 ms");
    EXPECT_EQ(body, "0123456789");

    // Ten bytes 60 ms apart: at least 600 ms in all, never 300 ms without data.
    auto steady = client(5s, 300ms, BodyLimit::EachRead).get(test::http_url("/trickle"));
    ASSERT_TRUE(steady) << steady.error();
    auto all = steady->read_all(1 << 20);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(*all, std::string(10, 't'));
    auto bounded = client(5s, 300ms, BodyLimit::WholeBody).get(test::http_url("/trickle"));
    ASSERT_TRUE(bounded) << bounded.error();
    auto cut = bounded->read_all(1 << 20);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "timed out: body not complete after 300 ms");
}

TEST(WinHttpClient, CancelEndsTheHeadWaitAndAStalledReadButAFlagSetBeforeTheCallDoesNot) {
    std::atomic<bool> already{true};
    auto sent = client().get(test::http_url("/fixed"), &already);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status(), 200);

    std::atomic<bool> cancel{false};
    std::jthread canceller([&] {
        std::this_thread::sleep_for(50ms);
        cancel = true;
    });
    auto start = Clock::now();
    auto head = client(10s, 10s).get(test::http_url("/stall-head"), &cancel);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), "cancelled");
    EXPECT_LT(Clock::now() - start, 5s);

    std::atomic<bool> cancel_read{false};
    auto response = client(5s, 10s, BodyLimit::EachRead).get(test::http_url("/stall-body"), &cancel_read);
    ASSERT_TRUE(response) << response.error();
    std::jthread read_canceller;
    Clock::time_point first_piece{};
    auto end = response->stream(64, [&](std::span<const char>) {
        first_piece = Clock::now();
        read_canceller = std::jthread([&] {
            std::this_thread::sleep_for(50ms);
            cancel_read = true;
        });
        return true;
    });
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "cancelled");
    EXPECT_LT(Clock::now() - first_piece, 5s) << "well before the 10 s read limit";
}

TEST(WinHttpClient, UsesTheProxyOfTheUsersInternetSettings) {
    // No such host: only the proxy, which sends everything to the plain server, can answer.
    const std::string url = "http://kestro-release.invalid:" + std::to_string(test::http_port()) + "/hop/1";
    {
        test::InternetSettingsProxy proxy("127.0.0.1:" + std::to_string(test::proxy_port()));
        auto response = client().get(url);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status_line(), "200 OK");
        auto body = response->read_all(1 << 20);
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, "arrived");
    }
    EXPECT_NE(test::proxy_log().find("GET " + url + " HTTP/1.1"), std::string::npos) << test::proxy_log();
    EXPECT_FALSE(client().get(url)) << "direct again once the setting is gone";
}

TEST(WinHttpClient, ProxyAskingForAPasswordIsTheAnswerNotALoop) {
    // Only integrated logons (Negotiate, NTLM) are answered; a Basic challenge is the response.
    const std::string url = "http://kestro-release.invalid:" + std::to_string(test::http_port()) + "/proxy-login-basic";
    {
        test::InternetSettingsProxy proxy("127.0.0.1:" + std::to_string(test::proxy_port()));
        auto response = client().get(url);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status_line(), "407 Proxy Authentication Required");
    }
    const std::string log = test::proxy_log();
    const std::string line = "GET " + url + " HTTP/1.1";
    EXPECT_EQ(log.find(line), log.rfind(line)) << "asked once: " << log;
}

TEST(BcryptDigest, HashesFilesAcrossManyReads) {
    test::TempDir dir;
    struct Case {
        std::string content;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.size());
        const auto file = dir / "data";
        test::write_file(file, c.content);
        EXPECT_EQ(crypto::sha256_file(file), c.digest);
        EXPECT_TRUE(download::verify_sha256(file, std::string(c.digest) + "\r\n"));
    }
    auto missing = crypto::sha256_file(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to open ")) << missing.error();
}

TEST(BcryptDigest, ChecksumFetchedOverHttpsAndItsFailures) {
    test::write_file(test::served_files() / "a.sha256", "  ABCDEF\n");
    EXPECT_EQ(download::fetch_checksum(test::https_url("/files/a.sha256")), "ABCDEF");
    const std::string missing = test::http_url("/missing");
    EXPECT_EQ(download::fetch_checksum(missing).error(), "Checksum URL " + missing + " returned HTTP 404 Not Found");
}

}  // namespace
}  // namespace kestro::net
