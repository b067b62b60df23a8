// Following the desktop's theme through a settings portal on a private session bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/desktop_theme.hpp"
#include "support/session_bus.hpp"
#include "support/test_support.hpp"

namespace kestro::platform {
namespace {

using namespace std::chrono_literals;
using test::PrivateSessionBus;
using test::ScopedEnv;
using test::TestPortal;

constexpr auto kFirstAnswer = 5s;

// The portal answers within a few seconds even on a loaded machine.
bool eventually(const std::function<bool()>& condition) { return test::wait_until(condition, 5s); }

struct Follower {
    std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<DesktopTheme> theme;

    Follower() : theme(follow_desktop_theme([c = changes] { ++*c; })) { theme->wait_for_first_answer(kFirstAnswer); }
};

class DesktopThemeOnABus : public ::testing::Test {
protected:
    PrivateSessionBus bus;
    ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
};

TEST(DesktopTheme, IsLightWithoutASessionBus) {
    test::TempDir runtime;  // no "bus" socket in it
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
    auto started = std::chrono::steady_clock::now();
    Follower f;
    EXPECT_FALSE(f.theme->prefers_dark());
    // Nothing to wait for: the answer is known at once.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kFirstAnswer);
}

TEST_F(DesktopThemeOnABus, ReadsTheSchemeAtStartAndIsLightWhenNothingAnswers) {
    const std::pair<std::optional<std::uint32_t>, bool> cases[] = {
        {1u, true}, {0u, false}, {2u, false}, {std::nullopt, false}};
    for (const auto& [scheme, dark] : cases) {
        SCOPED_TRACE(scheme ? std::to_string(*scheme) : "setting not found");
        TestPortal portal(bus.address(), scheme);
        Follower f;
        EXPECT_EQ(f.theme->prefers_dark(), dark);
    }
    // No portal on the bus at all.
    Follower f;
    EXPECT_FALSE(f.theme->prefers_dark());
}

TEST_F(DesktopThemeOnABus, FollowsTheSignalAndReportsEachChange) {
    TestPortal portal(bus.address(), 0u);
    Follower f;
    ASSERT_FALSE(f.theme->prefers_dark());

    portal.set_color_scheme(1);
    EXPECT_TRUE(eventually([&] { return f.theme->prefers_dark() && *f.changes == 1; }));

    // Another setting, or the same scheme again, changes nothing.
    portal.announce_other_setting();
    portal.set_color_scheme(1);
    portal.set_color_scheme(2);
    // The callback runs after the scheme is stored: wait for both.
    EXPECT_TRUE(eventually([&] { return !f.theme->prefers_dark() && *f.changes >= 2; }));
    EXPECT_EQ(*f.changes, 2);
}

TEST_F(DesktopThemeOnABus, ReadsAPortalThatStartsLaterAndTurnsLightWhenItGoes) {
    Follower f;
    ASSERT_FALSE(f.theme->prefers_dark());
    {
        TestPortal portal(bus.address(), 1u);
        EXPECT_TRUE(eventually([&] { return f.theme->prefers_dark(); }));
    }
    // The callback runs after the scheme is stored: wait for both.
    EXPECT_TRUE(eventually([&] { return !f.theme->prefers_dark() && *f.changes >= 2; }));
    EXPECT_EQ(*f.changes, 2);
}

}  // namespace
}  // namespace kestro::platform
