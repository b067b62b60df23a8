// A private D-Bus session bus (a real dbus-daemon) and a settings portal on it
// whose colour scheme the test sets, for code that follows the desktop's theme.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/process_runner.hpp"
#include "support/test_support.hpp"

namespace kestro::test {

// dbus-daemon with the session configuration, listening in a temporary folder.
// Throws std::runtime_error when the daemon does not come up.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    std::unique_ptr<RunningProcess> daemon_;
    std::string address_;
};

// Owns org.freedesktop.portal.Desktop on a bus and answers Settings.Read and
// ReadOne for org.freedesktop.appearance color-scheme, on a thread of its own.
// With no scheme set it answers that the setting does not exist.
class TestPortal {
public:
    TestPortal(const std::string& bus_address, std::optional<std::uint32_t> color_scheme);
    ~TestPortal();  // releases the name
    TestPortal(const TestPortal&) = delete;
    TestPortal& operator=(const TestPortal&) = delete;

    // Changes the answer and announces it with SettingChanged.
    void set_color_scheme(std::uint32_t value);
    // Announces a change of another setting in the same namespace.
    void announce_other_setting();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace kestro::test
