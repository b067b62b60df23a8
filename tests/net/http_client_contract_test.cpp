// What both HTTP clients promise (libcurl on Linux, WinHTTP on Windows), each
// built against the plain server of tests/support/loopback_service.py, which
// runs the test program: status lines, lengths, bodies, headers, redirects,
// limits on size and time, the sink's say and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "net/http_client.hpp"
#include "support/loopback_service.hpp"

namespace kestro::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::http_url;

// The 5 s defaults are far above what a loopback answer needs, so tests that do not set a limit
// should not run into one. The head and body limits are separate, and the kind says whether the
// body limit covers the whole body or each read.
HttpClient client(std::chrono::milliseconds head = 5s, std::chrono::milliseconds body = 5s,
                  BodyLimit kind = BodyLimit::WholeBody) {
    auto c = HttpClient::create({.head_limit = head, .body_limit = body, .body_limit_kind = kind});
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
}

// Every piece handed to the sink, in order.
struct Collected {
    std::string body;
    std::size_t largest = 0;
    // The sink captures this, so the Collected object must outlive the stream call that uses it.
    // Returning true asks for the next piece.
    BodySink sink() {
        return [this](std::span<const char> piece) {
            largest = std::max(largest, piece.size());
            body.append(piece.data(), piece.size());
            return true;
        };
    }
};

struct RouteCase {
    std::string url;
    const char* status;  // status line, or empty when the request itself fails
    std::optional<std::uint64_t> length;
    const char* body_or_error;  // the whole body, or a part of the failure text
};

TEST(HttpClientTest, AnswersEachRouteWithItsStatusLengthAndBody) {
    // A 404 or 503 is an answer and not a failed request. Ten hops arrive and eleven fail, which
    // puts the redirect limit at ten. A chunked body announces no length, so its length is nullopt
    // and not 0, while an empty body has a length of 0.
    const RouteCase cases[] = {
        {http_url("/fixed"), "200 OK", 12, "hello, world"},
        {http_url("/empty"), "200 OK", 0, ""},
        {http_url("/chunked-one"), "200 OK", std::nullopt, "single chunk"},
        {http_url("/missing"), "404 Not Found", 0, ""},
        {http_url("/unavailable"), "503 Service Unavailable", 0, ""},
        {http_url("/teapot"), "418 <unknown status code>", 0, ""},
        {http_url("/moved"), "200 OK", 12, "hello, world"},
        {http_url("/hop/10"), "200 OK", 7, "arrived"},
        {http_url("/not-modified-no-location"), "304 Not Modified", 0, ""},
        {http_url("/hop/11"), "", std::nullopt, "redirect"},
        {http_url("/loop"), "", std::nullopt, "redirect"},
        {"http://127.0.0.1:1/refused", "", std::nullopt, "connect"},
        {"ftp://127.0.0.1/file", "", std::nullopt, "not an absolute http:// or https:// URL"},
        {"127.0.0.1/fixed", "", std::nullopt, "not an absolute http:// or https:// URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto response = client().get(c.url);
        // An empty status marks the cases where get itself must fail; the last field is then
        // looked for inside the error text, whose other words are left open.
        if (*c.status == '\0') {
            ASSERT_FALSE(response) << response->status_line();
            EXPECT_NE(response.error().find(c.body_or_error), std::string::npos) << response.error();
            continue;
        }
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status_line(), c.status);
        // Redirects have been followed by now, so among these cases 200 is the one successful
        // status; 304 is not a success.
        EXPECT_EQ(response->is_success(), response->status() == 200);
        EXPECT_EQ(response->content_length(), c.length);
        // 1 MiB is far above the longest body here, so the cap plays no part.
        auto body = response->read_all(1 << 20);
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, c.body_or_error);
    }
    // Never to a file: libcurl and Windows refuse the hop, Wine asks the same server for that path.
    auto to_file = client().get(http_url("/to-file"));
    EXPECT_TRUE(!to_file || !to_file->is_success());
}

TEST(HttpClientTest, StreamsManyChunksInPiecesNoLargerThanAsked) {
    auto response = client(5s, 5s, BodyLimit::EachRead).get(http_url("/chunked-many"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->content_length(), std::nullopt);
    Collected got;
    // 2000 bytes in pieces of at most 7 take at least 286 calls, as 285 times 7 is 1995.
    auto end = response->stream(7, got.sink());
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(*end, StreamEnd::Complete);
    // Equality asks for two things: no piece exceeds the 7 bytes, and at least one fills them.
    EXPECT_EQ(got.largest, 7u);
    EXPECT_EQ(got.body.size(), 2000u);
    // The last ten bytes, from 1990 to 1999, show that the end of the body arrived in its place.
    EXPECT_EQ(got.body.substr(1990), "0123456789");
}

TEST(HttpClientTest, SinkThatSaysStopEndsTheTransferThere) {
    auto response = client(5s, 5s, BodyLimit::EachRead).get(http_url("/chunked-many"));
    ASSERT_TRUE(response) << response.error();
    int calls = 0;
    // The sink returns true on calls 1 and 2 and false on call 3. Stopping is a normal end with
    // its own value, not an error, and a count of exactly 3 shows that the sink is not called
    // again.
    auto end = response->stream(10, [&](std::span<const char>) { return ++calls < 3; });
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(*end, StreamEnd::Stopped);
    EXPECT_EQ(calls, 3);
}

TEST(HttpClientTest, ExceptionFromTheSinkComesOutOfStreamNotThroughTheLibrary) {
    auto response = client(5s, 5s, BodyLimit::EachRead).get(http_url("/chunked-many"));
    ASSERT_TRUE(response) << response.error();
    // The lambda has no return statement, so without the written bool its return type would be
    // void and it would not fit the sink type.
    EXPECT_THROW(response->stream(10, [](std::span<const char>) -> bool { throw std::runtime_error("sink"); }),
                 std::runtime_error);
}

TEST(HttpClientTest, BodyCutShortOfItsLengthFailsAfterWhatCameBefore) {
    auto dropped = client().get(http_url("/drop"));
    ASSERT_TRUE(dropped) << dropped.error();
    // The length is the one the server announced, not the number of bytes that came.
    EXPECT_EQ(dropped->content_length(), 1000u);
    Collected got;
    // The 100 bytes that arrive exceed one piece of 64, so the sink is called at least twice
    // before the failure. The missing 900 bytes must give an error and not StreamEnd::Complete.
    auto end = dropped->stream(64, got.sink());
    ASSERT_FALSE(end);
    EXPECT_EQ(got.body, std::string(100, 'x')) << "what came before the drop still reaches the sink";
}

TEST(HttpClientTest, ReadAllRefusesABodyOverItsCap) {
    std::string many;
    // 200 times ten digits is the 2000-byte body that /chunked-many sends.
    for (int i = 0; i < 200; ++i) many += "0123456789";
    struct Case {
        const char* path;
        std::size_t cap;
        std::optional<std::string> body;  // none: refused
    };
    // Each body is tried with a cap of exactly its size, which passes, and of one byte less, which
    // is refused. /fixed announces its length, while /chunked-many does not, so there the cap has
    // to be kept by counting what arrives.
    const Case cases[] = {
        {"/fixed", 12, "hello, world"},
        {"/fixed", 11, std::nullopt},
        {"/chunked-many", 2000, many},
        {"/chunked-many", 1999, std::nullopt},
        // The announced length is enough: the stalled rest is never waited for.
        {"/stall-body", 99, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.cap));
        auto response = client().get(http_url(c.path));
        ASSERT_TRUE(response) << response.error();
        auto body = response->read_all(c.cap);
        if (c.body) {
            ASSERT_TRUE(body) << body.error();
            EXPECT_EQ(*body, *c.body);
        } else {
            ASSERT_FALSE(body);
            // The exact text also rules out a timeout: waiting for the rest of /stall-body would
            // end in a different error after the 5 s body limit.
            EXPECT_EQ(body.error(), "body larger than the limit of " + std::to_string(c.cap) + " bytes");
        }
    }
}

TEST(HttpClientTest, SendsOnlyTheHeadersItIsGivenAndReadsTheAnswersHeaders) {
    // /headers answers with the names of the request headers it received, each followed by a
    // semicolon, so the body shows what the client sent.
    auto plain = client().get(http_url("/headers"));
    ASSERT_TRUE(plain) << plain.error();
    auto names = plain->read_all(1 << 20);
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(names->find("User-Agent"), std::string::npos) << *names;
    EXPECT_EQ(names->find("Cookie"), std::string::npos) << *names;
    // HTTP/1.1 requires Host, so the client sends it without being asked.
    EXPECT_NE(names->find("Host;"), std::string::npos) << *names;
    // Header names are looked up without regard to case, and a header that is absent gives
    // nullopt, not an empty string.
    EXPECT_EQ(plain->header("content-LENGTH"), std::to_string(names->size()));
    EXPECT_EQ(plain->header("Content-Range"), std::nullopt);

    // The second argument is the cancel flag, and null means there is none. Extra headers are
    // passed as complete "Name: value" lines.
    auto given = client().get(http_url("/headers"), nullptr, {"Range: bytes=0-", "X-Kestro-Probe: 1"});
    ASSERT_TRUE(given) << given.error();
    auto more = given->read_all(1 << 20);
    ASSERT_TRUE(more) << more.error();
    EXPECT_NE(more->find("Range;"), std::string::npos) << *more;
    EXPECT_NE(more->find("X-Kestro-Probe;"), std::string::npos) << *more;
}

TEST(HttpClientTest, HeadThatNeverComesFailsAtTheHeadLimit) {
    auto start = Clock::now();
    // The two limits differ widely, so the 200 ms in the error shows that the head limit ended the
    // wait and not the body limit.
    auto response = client(200ms, 10s).get(http_url("/stall-head"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "timed out: no response within 200 ms");
    // A loose bound that leaves room for a slow machine but stays below the 10 s body limit.
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(HttpClientTest, StalledBodyFailsAtTheReadLimitAfterTheDataSoFar) {
    auto response = client(5s, 200ms, BodyLimit::EachRead).get(http_url("/stall-body"));
    ASSERT_TRUE(response) << response.error();
    std::string body;
    Clock::time_point last_piece{};
    auto end = response->stream(64, [&](std::span<const char> piece) {
        body.append(piece.data(), piece.size());
        // Under EachRead the wait counts from the latest data, so the time is measured from the
        // last piece and not from the start of the call.
        last_piece = Clock::now();
        return true;
    });
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "timed out: no data received for 200 ms");
    // The ten bytes sent before the stall were handed over before the error was returned.
    EXPECT_EQ(body, "0123456789");
    EXPECT_LT(Clock::now() - last_piece, 5s);
}

TEST(HttpClientTest, SteadyTrickleOutlivesAPerReadLimitButNotAWholeBodyLimit) {
    // Ten bytes 60 ms apart: at least 600 ms in all, never 300 ms without data.
    auto steady = client(5s, 300ms, BodyLimit::EachRead).get(http_url("/trickle"));
    ASSERT_TRUE(steady) << steady.error();
    // The body takes about twice the 300 ms limit, but each gap of 60 ms is well inside it, so the
    // per-read limit does not fire.
    auto body = steady->read_all(1 << 20);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, std::string(10, 't'));

    // The same route and the same 300 ms, now for the whole body. The head still arrives in time,
    // so get succeeds and the timeout shows in read_all.
    auto bounded = client(5s, 300ms, BodyLimit::WholeBody).get(http_url("/trickle"));
    ASSERT_TRUE(bounded) << bounded.error();
    auto cut = bounded->read_all(1 << 20);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "timed out: body not complete after 300 ms");
}

TEST(HttpClientTest, CancelFlagInterruptsAStalledReadPromptly) {
    std::atomic<bool> cancel{false};
    auto response = client(5s, 10s, BodyLimit::EachRead).get(http_url("/stall-body"), &cancel);
    ASSERT_TRUE(response) << response.error();
    // Declared after cancel, so it is destroyed and joined first, and the flag outlives the thread
    // that writes to it.
    std::jthread canceller;
    Clock::time_point first_piece{};
    auto end = response->stream(64, [&](std::span<const char>) {
        first_piece = Clock::now();
        // Started from inside the sink, so the cancellation falls after the first piece, when the
        // server has stalled. The 50 ms give stream time to return to waiting for data.
        canceller = std::jthread([&] {
            std::this_thread::sleep_for(50ms);
            cancel = true;
        });
        return true;
    });
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "cancelled");
    EXPECT_LT(Clock::now() - first_piece, 5s) << "well before the 10 s read limit";
}

TEST(HttpClientTest, CancelDuringTheHeadWaitEndsItButAFlagSetBeforeTheCallDoesNot) {
    // Already true when get is called, yet the request must be sent and answered with 200.
    std::atomic<bool> already{true};
    auto sent = client(5s, 5s, BodyLimit::EachRead).get(http_url("/fixed"), &already);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status(), 200);

    std::atomic<bool> cancel{false};
    // Must be running before get is called, because get blocks this thread until the head arrives,
    // a limit expires or the flag is set.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(50ms);
        cancel = true;
    });
    auto start = Clock::now();
    auto response = client(10s, 10s, BodyLimit::EachRead).get(http_url("/stall-head"), &cancel);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "cancelled");
    // Both limits are 10 s, so an end within 5 s can only come from the flag.
    EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace kestro::net
