// The real window follows the desktop's theme while it sits idle: a settings
// portal on a private session bus switches, and the picture on the screen follows.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "e2e_fixture.hpp"
#include "support/session_bus.hpp"

// Last: Xlib defines macros (None, Status, Bool) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

// Pixels read straight from the X server: a read costs well under a millisecond,
// so a time measured with it is the window's and not the reader's (starting an
// image tool for each read takes a large part of a second on a busy machine).
class ScreenReader {
public:
    explicit ScreenReader(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~ScreenReader() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;

    // The colour of one screen pixel as 0xRRGGBB, or -1 when it cannot be read.
    long pixel(int x, int y) const {
        if (display_ == nullptr) return -1;
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return -1;
        XColor colour{};
        colour.pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        XQueryColor(display_, DefaultColormap(display_, DefaultScreen(display_)), &colour);
        return ((colour.red >> 8) << 16) | ((colour.green >> 8) << 8) | (colour.blue >> 8);
    }

private:
    Display* display_;
};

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
    ScreenReader screen(display_->name());
    // The panel's background beside the logo: #ffffff light, #191a1c dark.
    auto background = [&] { return screen.pixel(4, 4); };
    auto state = [&] {
        std::ostringstream text;
        text << "pixel " << std::hex << background() << std::dec << "; "
             << (launcher->wait_for(0ms) ? "the launcher has ended" : "the launcher runs") << "; stderr:\n"
             << launcher->err();
        return text.str();
    };
    // The first picture only has to come; how soon depends on the machine's load.
    ASSERT_TRUE(wait_until([&] { return near(background(), 0xffffff); }, 60s)) << state();
    std::this_thread::sleep_for(1s);  // settled: the window now waits for input or a request

    for (auto [scheme, colour] : {std::pair{1u, 0x191a1cL}, std::pair{2u, 0xffffffL}}) {
        SCOPED_TRACE(scheme);
        auto switched = std::chrono::steady_clock::now();
        portal.set_color_scheme(scheme);
        // A window that missed the change would never repaint; one that polls would come late.
        bool followed = wait_until([&] { return near(background(), colour); }, 30s);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - switched);
        ASSERT_TRUE(followed) << state();
        EXPECT_LT(took, 1s) << took.count() << " ms";
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_FALSE(launcher->wait_for(0ms)) << "the window closed";
}

}  // namespace
}  // namespace kestro::test
