// The libcurl client beyond the contract of both clients: its status texts, its
// own failure texts and headers, TLS verification and the URLs it refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "net/http_client.hpp"
#include "net/http_status.hpp"
#include "support/loopback_service.hpp"
#include "support/net_fixtures.hpp"
#include "support/test_support.hpp"

namespace kestro::net {
namespace {

using namespace std::chrono_literals;

// A code without a phrase keeps its number and gets one fixed placeholder. 429 is among them
// although servers do send it: its phrase comes from RFC 6585, not RFC 9110.
TEST(HttpStatus, RendersCodeAndRfc9110PhraseOrUnknown) {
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

// Each call makes a fresh client, so no case can lean on a connection the previous one left open.
HttpClient curl_client() {
    auto c = HttpClient::create({.head_limit = 5s, .body_limit = 5s});
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
}

// Beyond the contract both clients keep (http_client_contract_test.cpp), against
// the same loopback service: what libcurl says and sends on its own.
TEST(HttpClientTest, FailuresInLibcurlsOwnWords) {
    struct Case {
        const char* path;
        const char* error;  // a part of the failure text
    };
    const Case cases[] = {
        {"/hop/11", "Maximum (10) redirects followed"},
        {"/loop", "Maximum (10) redirects followed"},
        {"/to-file", "file"},
        {"/drop", "transfer closed with 900 bytes remaining"},  // the head arrives, read_all fails
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The client is a temporary and is gone after this line, so the response must be able to
        // read its body without it. A failure can show here or later in read_all; both paths fill
        // the same string, and /drop is the case that gets its 200 head first and fails in the
        // body.
        auto response = curl_client().get(test::http_url(c.path));
        std::string error;
        if (response) {
            EXPECT_EQ(response->status_line(), "200 OK");
            auto body = response->read_all(SIZE_MAX);
            ASSERT_FALSE(body);
            error = body.error();
        } else {
            error = response.error();
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(HttpClientTest, SendsOnlyTheClientsDefaultHeaders) {
    auto response = curl_client().get(test::http_url("/headers"));
    ASSERT_TRUE(response) << response.error();
    auto body = response->read_all(SIZE_MAX);
    ASSERT_TRUE(body) << body.error();
    // The service answers with the header names it received, each closed by a semicolon, so one
    // extra header breaks the exact match.
    EXPECT_EQ(*body, "Accept;Host;") << "no User-Agent, no Accept-Encoding, nothing of our own";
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
    // A client that sent the request and then refused the answer would fail too, but leave 1 here;
    // zero shows that the handshake stopped it first.
    EXPECT_EQ(served, 0);
}

TEST(HttpClientUrl, OnlyAbsoluteHttpAndHttpsUrlsAreSent) {
    test::LoopbackServer server;
    std::atomic<int> served{0};
    server.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("x", "text/plain");
    });
    server.start();
    // The refused forms of the loopback address carry the port of the running server, so a client
    // that guessed the scheme would reach the handler and be counted.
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
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        auto response = http->get(url);
        ASSERT_FALSE(response);
        // One exact text for all of them shows that the URL check refused them, not a connection
        // attempt or a protocol error from libcurl.
        EXPECT_EQ(response.error(), "not an absolute http:// or https:// URL");
    }
    EXPECT_EQ(served, 0);
    // The same client and server then accept a good URL, so the zero above was not the work of a
    // route that never answered.
    auto upper = http->get("HTTP://127.0.0.1:" + port + "/x");
    ASSERT_TRUE(upper) << upper.error();
    EXPECT_EQ(served, 1) << "the scheme is not case-sensitive";
}

}  // namespace
}  // namespace kestro::net
