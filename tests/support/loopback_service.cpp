// The loopback servers' coordinates from the environment loopback_service.py sets.
#include "support/loopback_service.hpp"

#include <cstdlib>
#include <stdexcept>

#include "platform/paths.hpp"

namespace kestro::test {

namespace {

// Turns the environment variables of the loopback servers into URLs, ports and paths. Every lookup
// goes through environment, which throws for an unset or empty variable, so a test started the
// wrong way fails with a hint. Nothing is cached: each call reads the variable again.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string(name) + " is not set: run the test through loopback_service.py");
    }
    return value;
}

// std::stoi throws when the value does not begin with a number.
int port(const char* name) { return std::stoi(environment(name)); }

}  // namespace

std::string http_url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(http_port()) + std::string(path);
}
std::string https_url(std::string_view path) {
    return "https://localhost:" + environment("KESTRO_LOOPBACK_HTTPS") + std::string(path);
}
std::string untrusted_https_url(std::string_view path) {
    return "https://localhost:" + environment("KESTRO_LOOPBACK_HTTPS_UNTRUSTED") + std::string(path);
}
int http_port() { return port("KESTRO_LOOPBACK_HTTP"); }
int proxy_port() { return port("KESTRO_LOOPBACK_PROXY"); }

std::filesystem::path served_files() { return platform::path_from_utf8(environment("KESTRO_LOOPBACK_FILES")); }
std::filesystem::path test_ca() { return platform::path_from_utf8(environment("KESTRO_LOOPBACK_CA")); }

}  // namespace kestro::test
