// The HTTP client against real loopback servers: status lines, lengths, bodies,
// redirects, TLS verification, time limits and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "net/http_client.hpp"
#include "net/http_status.hpp"
#include "support/net_fixtures.hpp"
#include "support/test_support.hpp"

namespace kestro::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exercises status_text and HttpClient against servers on the loopback interface. HttpClientTest
// registers one route per server behaviour, and its tests fetch a route with limits picked so that
// just one of them can run out. A request passes through two stages: get returns once the head is
// there or has failed, and read_all or stream then takes the body, so a failure belongs to one
// stage or the other. Upper time bounds are generous, because they only have to tell a prompt end
// from waiting for the longer limit.
TEST(HttpStatus, RendersCodeAndRfc9110PhraseOrUnknown) {
    // 413 and 422 carry their RFC 9110 names. 429 is a registered code, but it comes from RFC
    // 6585, so it renders as unknown just like the unassigned 599.
    const std::pair<long, const char*> cases[] = {
        {200, "200 OK"},
        {301, "301 Moved Permanently"},
        {404, "404 Not Found"},
        {413, "413 Content Too Large"},
        {422, "422 Unprocessable Content"},
        {503, "503 Service Unavailable"},
        {505, "505 HTTP Version Not Supported"},
        {306, "306 <unknown status code>"},
        {418, "418 <unknown status code>"},
        {429, "429 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

class HttpClientTest : public ::testing::Test {
protected:
    // Routes are all registered before start, and each test gets its own server and gate, so a
    // stalled handler cannot affect another test.
    void SetUp() override {
        auto& s = server_.server();
        s.Get("/fixed",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("hello, world", "text/plain"); });
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
        s.Get("/chunked-one", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
                sink.write("single chunk", 12);
                sink.done();
                return true;
            });
        });
        s.Get("/chunked-many", [](const httplib::Request&, httplib::Response& res) {
            // The provider lambda is created anew for each request, so n starts at 0 every time:
            // 200 chunks of 10 bytes, 2000 in all, then done.
            res.set_chunked_content_provider("text/plain", [n = 0](std::size_t, httplib::DataSink& sink) mutable {
                if (n++ == 200) {
                    sink.done();
                } else {
                    sink.write("0123456789", 10);
                }
                return true;
            });
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        s.Get("/unavailable", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
        s.Get("/teapot", [](const httplib::Request&, httplib::Response& res) { res.status = 418; });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/fixed", 301); });
        s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
        // Counts down by one redirect per hop, so /hop/10 takes exactly 10 redirects to arrive and
        // /hop/11 needs one too many.
        s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int left = std::stoi(req.matches[1]);
            if (left == 0) {
                res.set_content("arrived", "text/plain");
            } else {
                res.set_redirect("/hop/" + std::to_string(left - 1), 302);
            }
        });
        s.Get("/to-file",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname", 302); });
        s.Get("/not-modified-no-location", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
        s.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
            std::string names;
            for (const auto& [name, value] : req.headers) {
                // httplib adds these four entries to the request itself; they never travelled over
                // the connection.
                if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
                    names += name + ";";
                }
            }
            res.set_content(names, "text/plain");
        });
        // Sends nothing, not even a status line, until the gate opens.
        s.Get("/stall-head", [this](const httplib::Request&, httplib::Response& res) {
            gate_.wait();
            res.set_content("late", "text/plain");
        });
        s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
            test::serve_stalled_body(res, 100, "text/plain", "0123456789", gate_);
        });
        s.Get("/drop", [](const httplib::Request&, httplib::Response& res) {
            // Announces 1000 bytes, sends 100 and returns false to break off, which leaves the
            // client 900 bytes short.
            res.set_content_provider(1000, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
                sink.write(std::string(100, 'x').data(), 100);
                return false;
            });
        });
        s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [n = 0](std::size_t, httplib::DataSink& sink) mutable {
                if (n++ == 10) {
                    sink.done();
                    return true;
                }
                // Sleeping before each of the ten bytes spreads the body over at least 600 ms,
                // with gaps far shorter than the total.
                std::this_thread::sleep_for(60ms);
                sink.write("t", 1);
                return true;
            });
        });
        server_.start();
    }

    void TearDown() override {
        // Handlers blocked on the gate are released first, so that stopping the server does not
        // have to wait for them.
        gate_.open();
        server_.stop();
    }

    static HttpClient client(std::chrono::milliseconds head, std::chrono::milliseconds body, BodyLimit kind) {
        auto c = HttpClient::create({.head_limit = head, .body_limit = body, .body_limit_kind = kind});
        EXPECT_TRUE(c) << c.error();
        return std::move(*c);
    }

    // Declared before the server and therefore destroyed after it, because the handlers refer to
    // the gate.
    test::Gate gate_;
    test::LoopbackServer server_;
};

// One row of the route table. An absent length means that it is not compared, and a null
// body_or_error belongs to the error statuses, whose bodies are not read.
struct RouteCase {
    const char* path;
    const char* status;  // status line, or empty when the request itself fails
    std::optional<std::uint64_t> length;
    const char* body_or_error;  // the whole body, or a part of the failure text
};

TEST_F(HttpClientTest, AnswersEachRouteWithItsStatusLengthAndBody) {
    const RouteCase cases[] = {
        {"/fixed", "200 OK", 12, "hello, world"},
        {"/empty", "200 OK", 0, ""},
        {"/chunked-one", "200 OK", std::nullopt, "single chunk"},
        {"/missing", "404 Not Found", std::nullopt, nullptr},
        {"/unavailable", "503 Service Unavailable", std::nullopt, nullptr},
        {"/teapot", "418 <unknown status code>", std::nullopt, nullptr},
        {"/moved", "200 OK", 12, "hello, world"},
        {"/hop/10", "200 OK", 7, "arrived"},
        {"/not-modified-no-location", "304 Not Modified", std::nullopt, ""},
        {"/hop/11", "", std::nullopt, "Maximum (10) redirects followed"},
        {"/loop", "", std::nullopt, "Maximum (10) redirects followed"},
        {"/to-file", "", std::nullopt, "file"},
        {"/drop", "200 OK", 1000, "transfer closed with 900 bytes remaining"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A new client for every route, so no connection or state carries over from one case to
        // the next.
        auto http = client(5s, 5s, BodyLimit::WholeBody);
        auto response = http.get(server_.url(c.path));
        // An empty status marks routes where get itself must fail: too many redirects, or a
        // redirect to a scheme that is not allowed.
        if (*c.status == '\0') {
            ASSERT_FALSE(response);
            EXPECT_NE(response.error().find(c.body_or_error), std::string::npos) << response.error();
            continue;
        }
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status_line(), c.status);
        // An HTTP error status is still a successful get; only is_success tells the caller about
        // it.
        if (response->status() == 404 || response->status() == 503 || response->status() == 418) {
            EXPECT_FALSE(response->is_success());
            continue;
        }
        if (c.length) {
            EXPECT_EQ(response->content_length(), c.length);
        }
        auto body = response->read_all(SIZE_MAX);
        // The head of /drop arrives intact, so the broken transfer can show only while the body is
        // read.
        if (std::string_view(c.path) == "/drop") {
            ASSERT_FALSE(body);
            EXPECT_NE(body.error().find(c.body_or_error), std::string::npos) << body.error();
        } else {
            ASSERT_TRUE(body) << body.error();
            EXPECT_EQ(*body, c.body_or_error);
        }
    }
}

TEST_F(HttpClientTest, StreamsManyChunksInPiecesNoLargerThanAsked) {
    // The client is a temporary that is gone after this statement, so the response has to work
    // without it.
    auto response = client(5s, 5s, BodyLimit::EachRead).get(server_.url("/chunked-many"));
    ASSERT_TRUE(response) << response.error();
    // A chunked body has no announced length, which must be reported as absent and not as 0.
    EXPECT_EQ(response->content_length(), std::nullopt);
    std::string body;
    std::size_t largest = 0;
    auto end = response->stream(7, [&](std::span<const char> piece) {
        largest = std::max(largest, piece.size());
        body.append(piece.data(), piece.size());
        return true;
    });
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(*end, StreamEnd::Complete);
    // Chunks of 10 bytes have to be split to respect the limit of 7, and a full piece of 7 shows
    // that the limit is used and not merely kept.
    EXPECT_EQ(largest, 7u);
    EXPECT_EQ(body.size(), 2000u);
    EXPECT_EQ(body.substr(1990), "0123456789");
}

TEST_F(HttpClientTest, ReadAllRefusesABodyOverItsCap) {
    struct Case {
        const char* path;
        std::size_t cap;
        const char* body;  // null: refused
    };
    // The cap is inclusive: the 12 bytes of /fixed pass with 12 and fail with 11. For
    // /chunked-many no length is known beforehand, so the excess shows only as data arrives.
    const Case cases[] = {
        {"/fixed", 12, "hello, world"},
        {"/fixed", 11, nullptr},
        {"/chunked-many", 2000, nullptr},
        {"/chunked-many", 1999, nullptr},
        // The announced length is enough: the stalled rest is never waited for.
        {"/stall-body", 99, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.cap));
        auto response = client(5s, 5s, BodyLimit::WholeBody).get(server_.url(c.path));
        ASSERT_TRUE(response) << response.error();
        auto body = response->read_all(c.cap);
        // This case is checked by size, so its null body in the table does not mean refusal here.
        if (std::string_view(c.path) == "/chunked-many" && c.cap == 2000) {
            ASSERT_TRUE(body) << body.error();
            EXPECT_EQ(body->size(), 2000u);
        } else if (c.body != nullptr) {
            ASSERT_TRUE(body) << body.error();
            EXPECT_EQ(*body, c.body);
        } else {
            ASSERT_FALSE(body);
            EXPECT_EQ(body.error(), "body larger than the limit of " + std::to_string(c.cap) + " bytes");
        }
    }
}

TEST_F(HttpClientTest, SinkThatSaysStopEndsTheTransferThere) {
    auto response = client(5s, 5s, BodyLimit::EachRead).get(server_.url("/chunked-many"));
    ASSERT_TRUE(response) << response.error();
    int calls = 0;
    // Returns true, true, false: the third piece ends the transfer, and no further call may
    // follow.
    auto end = response->stream(10, [&](std::span<const char>) { return ++calls < 3; });
    ASSERT_TRUE(end) << end.error();
    // Stopping at the sink's wish is a normal result, distinct from both Complete and an error.
    EXPECT_EQ(*end, StreamEnd::Stopped);
    EXPECT_EQ(calls, 3);
}

TEST_F(HttpClientTest, ExceptionFromTheSinkComesOutOfStreamNotThroughLibcurl) {
    auto response = client(5s, 5s, BodyLimit::EachRead).get(server_.url("/chunked-many"));
    ASSERT_TRUE(response) << response.error();
    // libcurl is C code that an exception must not unwind through, so stream has to hold it back
    // and throw it to its caller. The lambda needs its bool return type spelled out, as a body
    // that only throws would deduce void.
    EXPECT_THROW(response->stream(10, [](std::span<const char>) -> bool { throw std::runtime_error("sink"); }),
                 std::runtime_error);
}

TEST_F(HttpClientTest, SendsOnlyTheClientsDefaultHeaders) {
    auto response = client(5s, 5s, BodyLimit::WholeBody).get(server_.url("/headers"));
    ASSERT_TRUE(response) << response.error();
    auto body = response->read_all(SIZE_MAX);
    ASSERT_TRUE(body) << body.error();
    // httplib keeps headers in a map sorted by name, so the text does not depend on the order in
    // which they were sent.
    EXPECT_EQ(*body, "Accept;Host;") << "no User-Agent, no Accept-Encoding, nothing of our own";
}

TEST_F(HttpClientTest, HeadThatNeverComesFailsAtTheHeadLimit) {
    auto start = Clock::now();
    // Only the head limit is short, so ending within 5 s shows that the 10 s body limit was not
    // the one applied.
    auto response = client(200ms, 10s, BodyLimit::WholeBody).get(server_.url("/stall-head"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "timed out: no response within 200 ms");
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(HttpClientTest, StalledBodyFailsAtTheReadLimitAfterTheDataSoFar) {
    auto response = client(5s, 200ms, BodyLimit::EachRead).get(server_.url("/stall-body"));
    ASSERT_TRUE(response) << response.error();
    std::string body;
    Clock::time_point last_piece{};
    auto end = response->stream(64, [&](std::span<const char> piece) {
        body.append(piece.data(), piece.size());
        // The time is taken at the last piece and not at the start, so connecting and waiting for
        // the head do not count against the bound below.
        last_piece = Clock::now();
        return true;
    });
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "timed out: no data received for 200 ms");
    // The ten bytes sent before the stall reach the sink even though the stream ends in an error.
    EXPECT_EQ(body, "0123456789");
    EXPECT_LT(Clock::now() - last_piece, 5s);
}

TEST_F(HttpClientTest, SteadyTrickleOutlivesAPerReadLimitButNotAWholeBodyLimit) {
    // Ten bytes 60 ms apart: at least 600 ms in all, never 300 ms without data.
    auto steady = client(5s, 300ms, BodyLimit::EachRead).get(server_.url("/trickle"));
    ASSERT_TRUE(steady) << steady.error();
    auto body = steady->read_all(SIZE_MAX);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, std::string(10, 't'));

    // The same route and the same 300 ms, now counted from the head: data is still flowing when
    // the limit ends the transfer, so the arriving bytes must not extend it.
    auto bounded = client(5s, 300ms, BodyLimit::WholeBody).get(server_.url("/trickle"));
    ASSERT_TRUE(bounded) << bounded.error();
    auto cut = bounded->read_all(SIZE_MAX);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "timed out: body not complete after 300 ms");
}

TEST_F(HttpClientTest, CancelFlagInterruptsAStalledReadPromptly) {
    std::atomic<bool> cancel{false};
    auto response = client(5s, 10s, BodyLimit::EachRead).get(server_.url("/stall-body"), &cancel);
    ASSERT_TRUE(response) << response.error();
    // Declared after cancel, so it is destroyed and joined first and the thread never writes to a
    // dead flag.
    std::jthread canceller;
    Clock::time_point first_piece{};
    auto end = response->stream(64, [&](std::span<const char>) {
        first_piece = Clock::now();
        // Started from within the sink, so the flag is set 50 ms after the first data, while the
        // transfer is waiting in the stall.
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

TEST_F(HttpClientTest, CancelDuringTheHeadWaitEndsItButAFlagSetBeforeTheCallDoesNot) {
    std::atomic<bool> already{true};
    // The flag is already true when get is called, and the request must go through all the same;
    // only a change during the call cancels it.
    auto sent = client(5s, 5s, BodyLimit::EachRead).get(server_.url("/fixed"), &already);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status(), 200);

    std::atomic<bool> cancel{false};
    std::jthread canceller([&] {
        std::this_thread::sleep_for(50ms);
        cancel = true;
    });
    auto start = Clock::now();
    auto response = client(10s, 10s, BodyLimit::EachRead).get(server_.url("/stall-head"), &cancel);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "cancelled");
    // Well under the 10 s head limit, so the flag and not the timeout ended the wait.
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(HttpClientTest, ConnectionRefusedIsARequestFailure) {
    test::RefusingLoopbackPort refusing;
    auto response = client(5s, 5s, BodyLimit::WholeBody).get(refusing.url("/x"));
    ASSERT_FALSE(response);
    // The missing first letter lets the search match both "Connect" and "connect".
    EXPECT_NE(response.error().find("onnect"), std::string::npos) << response.error();
}

TEST(HttpClientTls, RejectsACertificateTheSystemDoesNotTrust) {
    test::SelfSignedCertificate certificate;
    test::LoopbackServer server(certificate.cert(), certificate.key());
    std::atomic<int> served{0};
    server.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("secret", "text/plain");
    });
    server.start();
    auto http = HttpClient::create({.head_limit = 5s, .body_limit = 5s});
    ASSERT_TRUE(http);
    auto response = http->get(server.url("/x"));
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().find("certificate"), std::string::npos) << response.error();
    // The handshake fails before any request is sent, so the handler must never have run.
    EXPECT_EQ(served, 0);
}

TEST(HttpClientUrl, OnlyAbsoluteHttpAndHttpsUrlsAreSent) {
    test::LoopbackServer server;
    std::atomic<int> served{0};
    // Counts the requests that reach the server, so a URL that was refused only after being sent
    // would still be noticed.
    server.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("x", "text/plain");
    });
    server.start();
    const std::string port = std::to_string(server.port());
    auto http = HttpClient::create({.head_limit = 5s, .body_limit = 5s});
    ASSERT_TRUE(http);
    // libcurl would guess http:// for the scheme-less forms and send them in plain text.
    const std::string urls[] = {"",
                                "not a url",
                                "127.0.0.1:" + port + "/x",
                                "localhost:" + port + "/x",
                                "//127.0.0.1:" + port + "/x",
                                " http://127.0.0.1:" + port + "/x",
                                "ftp://127.0.0.1/file",
                                "file:///etc/hostname"};
    // Several of these point at the running server, so they would succeed if the client passed
    // them on. Even a single leading space makes a URL unacceptable.
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        auto response = http->get(url);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), "not an absolute http:// or https:// URL");
    }
    EXPECT_EQ(served, 0);
    // Also the counter-check for the loop above: the server does answer on this port, so the count
    // of 0 was due to the refusals.
    auto upper = http->get("HTTP://127.0.0.1:" + port + "/x");
    ASSERT_TRUE(upper) << upper.error();
    EXPECT_EQ(served, 1) << "the scheme is not case-sensitive";
}

}  // namespace
}  // namespace kestro::net
