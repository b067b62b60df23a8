// The Windows settings the lane's network tests change, and what the proxy of
// loopback_service.py (tests/support) has forwarded.
#pragma once

#include <string>
#include <string_view>

#include "support/loopback_service.hpp"

namespace kestro::test {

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
