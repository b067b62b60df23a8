// The Linux-side loopback servers of the lane's network tests (loopback_service.py
// starts them around the test program) and the Windows settings the tests change.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestro::test {

// http://127.0.0.1:PORT + path on the plain server.
std::string http_url(std::string_view path);
// https://localhost:PORT + path on the server whose certificate the test CA issued.
std::string https_url(std::string_view path);
// https://localhost:PORT + path on the server with a certificate nobody trusts.
std::string untrusted_https_url(std::string_view path);
int http_port();
int proxy_port();

// The folder served below /files/ by both servers.
std::filesystem::path served_files();

// Adds the run's test CA to the CurrentUser Root store (Wine asks nobody;
// Windows asks the user once), and takes it out again.
void trust_test_ca();
void distrust_test_ca();

// While alive, the user's Internet settings name `proxy` ("host:port") for every
// URL, as the Internet Options dialog writes them; the direct connection after.
class InternetSettingsProxy {
public:
    explicit InternetSettingsProxy(const std::string& proxy);
    ~InternetSettingsProxy();
    InternetSettingsProxy(const InternetSettingsProxy&) = delete;
    InternetSettingsProxy& operator=(const InternetSettingsProxy&) = delete;
};

// What the proxy has forwarded so far, one request line per line.
std::string proxy_log();

}  // namespace kestro::test
