// Where the loopback servers of loopback_service.py listen, read from the
// environment it starts a test program with (the HTTP client's contract tests,
// the Windows lane's network tests).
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
// The test CA's certificate (DER).
std::filesystem::path test_ca();

}  // namespace kestro::test
