// The real window follows the desktop's theme while it sits idle: a settings
// portal on a private session bus switches, and the picture on the screen follows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "e2e_fixture.hpp"
#include "support/session_bus.hpp"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

// The colour of one screen pixel as 0xRRGGBB, or -1 when it cannot be read.
long screen_pixel(const std::string& display, int x, int y) {
    auto shot = run_process("/usr/bin/import", {"-display", display, "-window", "root", "-crop",
                                                "1x1+" + std::to_string(x) + "+" + std::to_string(y), "txt:-"});
    auto hash = shot.out.find(" #", shot.out.find("0,0:"));
    if (shot.exit_code != 0 || hash == std::string::npos) return -1;
    return std::strtol(shot.out.substr(hash + 2, 6).c_str(), nullptr, 16);
}

// The renderer may round a channel by a step or two.
bool near(long got, long want) {
    if (got < 0) return false;
    for (int shift : {0, 8, 16}) {
        if (std::abs(((got >> shift) & 0xff) - ((want >> shift) & 0xff)) > 3) return false;
    }
    return true;
}

TEST_F(LauncherEndToEnd, AnIdleWindowFollowsADesktopThemeSwitchWithinASecond) {
    PrivateSessionBus bus;
    TestPortal portal(bus.address(), 2u);  // the desktop prefers light
    session_bus_ = bus.address();
    // No service and nothing installed: the Error panel, which asks for no frames.
    write_settings();
    service_->stop();

    auto launcher = start_launcher();
    // The panel's background beside the logo: #ffffff light, #191a1c dark.
    auto background = [&] { return screen_pixel(display_->name(), 4, 4); };
    ASSERT_TRUE(wait_until([&] { return near(background(), 0xffffff); }, 10s)) << std::hex << background();
    std::this_thread::sleep_for(1s);  // settled: the window now waits for input or a request

    for (auto [scheme, colour] : {std::pair{1u, 0x191a1cL}, std::pair{2u, 0xffffffL}}) {
        SCOPED_TRACE(scheme);
        auto switched = std::chrono::steady_clock::now();
        portal.set_color_scheme(scheme);
        bool followed = wait_until([&] { return near(background(), colour); }, 10s);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - switched);
        ASSERT_TRUE(followed) << std::hex << background();
        EXPECT_LT(took, 1s) << took.count() << " ms";
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_FALSE(launcher->wait_for(0ms)) << "the window closed";
}

}  // namespace
}  // namespace kestro::test
