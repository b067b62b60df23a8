// The WinHTTP client against the Linux-side loopback servers beyond the contract
// it shares with the libcurl client (tests/net/http_client_contract_test.cpp,
// built into the same program): https through the Root store, the proxy from the
// user's Internet settings, and the digest and checksum fetch built on them.
#include <gtest/gtest.h>

#include <chrono>

#include "download/checksum.hpp"
#include "loopback_support.hpp"
#include "net/http_client.hpp"
#include "support/files.hpp"

namespace kestro::net {
namespace {

using namespace std::chrono_literals;

// The HTTPS tests need the test CA in the root store; as a global environment it is added once
// before the first test and taken out after the last.
class TestCaInRootStore : public ::testing::Environment {
public:
    void SetUp() override { test::trust_test_ca(); }
    void TearDown() override { test::distrust_test_ca(); }
};
// GoogleTest owns the environment and deletes it. The variable exists so that the registration
// runs during static initialisation, before the tests start.
const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TestCaInRootStore);

HttpClient win_client() {
    auto c = HttpClient::create({.head_limit = 5s, .body_limit = 5s});
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
}

// Beyond the contract both clients keep (tests/net/http_client_contract_test.cpp):
// https through the Root store, both ways across schemes.
TEST(WinHttpClient, AnswersOverHttpsWithTheTrustedTestCaAndRefusesAnUntrustedCertificate) {
    struct Case {
        std::string url;
        const char* body_or_error;  // "TLS failure: ...": the request itself fails
    };
    const Case cases[] = {
        {test::http_url("/to-https"), "hello, world"},
        {test::https_url("/to-http"), "hello, world"},
        {test::https_url("/hop/3"), "arrived"},
        {test::untrusted_https_url("/fixed"), "TLS failure: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto response = win_client().get(c.url);
        if (std::string_view(c.body_or_error).starts_with("TLS failure: ")) {
            ASSERT_FALSE(response) << response->status_line();
            EXPECT_NE(response.error().find(c.body_or_error), std::string::npos) << response.error();
            continue;
        }
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status_line(), "200 OK");
        EXPECT_EQ(response->content_length(), std::string_view(c.body_or_error).size());
        auto body = response->read_all(1 << 20);
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, c.body_or_error);
    }
}

TEST(WinHttpClient, UsesTheProxyOfTheUsersInternetSettings) {
    // No such host: only the proxy, which sends everything to the plain server, can answer.
    const std::string url = "http://kestro-release.invalid:" + std::to_string(test::http_port()) + "/hop/1";
    {
        test::InternetSettingsProxy proxy("127.0.0.1:" + std::to_string(test::proxy_port()));
        auto response = win_client().get(url);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status_line(), "200 OK");
        auto body = response->read_all(1 << 20);
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, "arrived");
    }
    EXPECT_NE(test::proxy_log().find("GET " + url + " HTTP/1.1"), std::string::npos) << test::proxy_log();
    EXPECT_FALSE(win_client().get(url)) << "direct again once the setting is gone";
}

TEST(WinHttpClient, ProxyAskingForAPasswordIsTheAnswerNotALoop) {
    // Only integrated logons (Negotiate, NTLM) are answered; a Basic challenge is the response.
    const std::string url = "http://kestro-release.invalid:" + std::to_string(test::http_port()) + "/proxy-login-basic";
    {
        test::InternetSettingsProxy proxy("127.0.0.1:" + std::to_string(test::proxy_port()));
        auto response = win_client().get(url);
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
    // The spaces and newline around the text are removed, its upper case is kept, and six digits
    // pass: fetching does not check that it is a whole digest.
    test::write_file(test::served_files() / "a.sha256", "  ABCDEF\n");
    EXPECT_EQ(download::fetch_checksum(test::https_url("/files/a.sha256")), "ABCDEF");
    const std::string missing = test::http_url("/missing");
    EXPECT_EQ(download::fetch_checksum(missing).error(), "Checksum URL " + missing + " returned HTTP 404 Not Found");
}

}  // namespace
}  // namespace kestro::net
