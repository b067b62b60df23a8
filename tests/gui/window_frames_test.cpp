// The window's frames driven headless through clicks: failure panel, update
// dialog countdown, skip, close and cancel, and mockup mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "gui/frame.hpp"
#include "gui/launcher_app.hpp"
#include "gui/theme.hpp"
#include "gui/widgets.hpp"
#include "gui/window_runner.hpp"
#include "headless_ui.hpp"
#include "state/paths.hpp"
#include "support/test_support.hpp"

namespace kestro::gui {
namespace {

using namespace std::chrono_literals;
using test::HeadlessUi;
using test::RecordingContext;
using test::ServiceLog;

// Without an argument the release has no notes; the tests here need only its version.
domain::ReleaseData offered_release(std::optional<std::string> changelog = std::nullopt) {
    domain::ReleaseData r;
    r.version = "6.1.0";
    r.changelogUrl = std::move(changelog);
    return r;
}

// Tests reach the app in two ways: by clicking items recorded in the last frame, and by moving the
// clock in `log`, which passes no time on its own. Nothing the app does shows until the next
// `ui.frame`.
class WindowFrames : public ::testing::Test {
protected:
    static state::Config installed_config() {
        state::Config c;
        c.installed_version = "6.0.0";
        return c;
    }

    LauncherApp make_app(state::Config config = {}) {
        return create_launcher_app(std::move(config), false, false, ctx, test::fake_services(log));
    }

    // Goes through `apply_message`, as a task's report would, and names 6.0.0 as installed
    // whatever the app's config says.
    void offer(LauncherApp& app) { apply_message(app, ctx, domain::UpdateAvailable{offered_release(), "6.0.0"}); }

    // The prefix finds the button both with and without seconds in its label. When there is no
    // button, the placeholder makes a failed comparison readable instead of dereferencing null.
    std::string update_label() const {
        const DrawnItem* b = ui.find_prefix(ItemKind::Button, "Update");
        return b ? b->label : std::string("<none>");
    }

    // Declared first, so it is set up before the other members and torn down after them.
    kestro::test::TempDataHome home;
    HeadlessUi ui;
    std::shared_ptr<ServiceLog> log = std::make_shared<ServiceLog>();
    std::shared_ptr<RecordingContext> ctx = std::make_shared<RecordingContext>();
};

// Retry has to cut every tie to the running task: its cancel flag is set, its channel closed, and
// the new check gets a flag and a channel of its own.
TEST_F(WindowFrames, RetryStopsTheOldTaskIgnoresItsMessagesAndWinsOverCloseInOneFrame) {
    LauncherApp app = make_app(installed_config());
    ASSERT_EQ(log->checks.size(), 1u);
    // The send succeeds because the app still holds the receiving end; the message is taken up by
    // the next frame.
    ASSERT_TRUE(log->checks[0].reporter.sender().send(domain::Error{"Download failed: timed out"}));
    ui.frame(app, ctx);
    ASSERT_EQ(app.state, UiState(ui::Error{"Download failed: timed out"}));
    // A copy of the pointer keeps the old flag readable after the app has replaced its own.
    messages::CancelFlag old_flag = app.cancel_flag;
    // A failure panel has no countdown of its own, so one is set by hand to see Retry clear it.
    app.update_countdown = log->now + 3s;

    // Both clicks are queued before a single frame, so the frame has to choose between them. If
    // Close won, the window would go away although a new check was asked for.
    inject_click("Retry");
    inject_click("Close");
    ui.frame(app, ctx);

    EXPECT_EQ(ctx->closes, 0);
    EXPECT_TRUE(old_flag->load()) << "the running task is told to stop";
    // A new flag is needed, not the old one reset: clearing a shared flag would let the old task
    // carry on.
    EXPECT_NE(app.cancel_flag, old_flag);
    EXPECT_FALSE(app.cancel_flag->load());
    EXPECT_FALSE(app.update_countdown);
    EXPECT_EQ(app.state, UiState(ui::Checking{}));
    ASSERT_EQ(log->checks.size(), 2u);
    EXPECT_EQ(log->checks[1].config, app.config);
    // Compared by address, because a flag with an equal value would not stop the new task when the
    // app sets its own.
    EXPECT_EQ(&log->checks[1].reporter.cancel_flag(), app.cancel_flag.get());

    EXPECT_FALSE(log->checks[0].reporter.sender().send(domain::Error{"late"})) << "the old channel is gone";
    ui.frame(app, ctx);
    EXPECT_EQ(app.state, UiState(ui::Checking{})) << "nothing of the old task reaches the state";

    // The counterpart to the refused message: the new channel delivers, so the app has not just
    // stopped listening.
    ASSERT_TRUE(log->checks[1].reporter.sender().send(domain::UpdateAvailable{offered_release(), "6.0.0"}));
    ui.frame(app, ctx);
    EXPECT_TRUE(std::holds_alternative<ui::UpdateAvailable>(app.state));
}

TEST_F(WindowFrames, CloseAndCancelCloseTheWindowWithoutCancellingOrStartingAnything) {
    struct Case {
        const char* name;
        // A function rather than a state, because the dialog is reached through a message and the
        // app does not exist yet when the table is built.
        std::function<void(LauncherApp&)> show;
        const char* button;
    };
    const Case cases[] = {
        {"failure panel", [](LauncherApp& app) { app.state = ui::Error{"Download failed: timed out"}; }, "Close"},
        {"update dialog", [this](LauncherApp& app) { offer(app); }, "Cancel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaced before the app is made, since the fake services and the app take these pointers
        // at that moment; counts of the previous case would otherwise carry over.
        log = std::make_shared<ServiceLog>();
        ctx = std::make_shared<RecordingContext>();
        LauncherApp app = make_app(installed_config());
        c.show(app);
        ui.frame(app, ctx);
        ui.click(app, ctx, ItemKind::Button, c.button);
        EXPECT_EQ(ctx->closes, 1);
        EXPECT_FALSE(app.cancel_flag->load());
        // The one check is the one started when the app was made.
        EXPECT_EQ(log->checks.size(), 1u);
        EXPECT_TRUE(log->installs.empty());
        EXPECT_TRUE(log->launches.empty());
    }
}

TEST_F(WindowFrames, CountdownShowsSecondsLeftAndStartsTheUpdateOnceAtExpiry) {
    LauncherApp app = make_app();
    offer(app);
    ui.frame(app, ctx);
    EXPECT_EQ(update_label(), "Update (5s)");

    // 4.5 of 5 seconds are gone and the remaining 0.5 is shown as 1s: the label rounds up, so it
    // does not read 0s while time is left.
    log->advance(4500ms);
    ui.frame(app, ctx);
    EXPECT_EQ(update_label(), "Update (1s)");
    EXPECT_TRUE(log->installs.empty());

    // Exactly 5 seconds in total, which already counts as expired.
    log->advance(500ms);
    ui.frame(app, ctx);
    ASSERT_EQ(log->installs.size(), 1u);
    EXPECT_EQ(log->installs[0].release.version, "6.1.0");
    EXPECT_EQ(app.state, UiState(ui::Downloading{"6.1.0", 0, 0, 0.0}));
    EXPECT_FALSE(app.update_countdown);

    // Far beyond the deadline: a countdown that was not cleared at expiry would start a second
    // install in one of these frames.
    log->advance(10s);
    ui.frame(app, ctx);
    ui.frame(app, ctx);
    EXPECT_EQ(log->installs.size(), 1u);
}

TEST_F(WindowFrames, UpdateClickedInTheFrameTheCountdownExpiresStartsOnce) {
    LauncherApp app = make_app();
    offer(app);
    ui.frame(app, ctx);
    // Stops 200 ms short of the deadline, so the pointer can be moved and the button pressed while
    // the dialog is still open.
    log->advance(4800ms);
    const DrawnItem* button = ui.find_prefix(ItemKind::Button, "Update (");
    ASSERT_NE(button, nullptr);
    ui.move_to(*button);
    ui.frame(app, ctx);
    ui.press();
    ui.frame(app, ctx);
    // Reaches 5000 ms just before the release, so the click and the expiry fall into the same
    // frame and both ask for the install.
    log->advance(200ms);
    ui.release();
    ui.frame(app, ctx);

    EXPECT_EQ(log->installs.size(), 1u);
    ui.frame(app, ctx);
    EXPECT_EQ(log->installs.size(), 1u);
}

TEST_F(WindowFrames, UntickingTheCheckBoxStopsTheCountdownAndSavesTheSetting) {
    LauncherApp app = make_app();
    offer(app);
    ui.frame(app, ctx);
    ASSERT_EQ(update_label(), "Update (5s)");

    // Leaves 3 seconds on the clock, which tells a paused countdown from one that starts afresh
    // when the box is ticked again.
    log->advance(2s);
    ui.click(app, ctx, ItemKind::CheckBox, "Automatically update Kestro Ordune");
    EXPECT_EQ(update_label(), "Update");
    EXPECT_FALSE(app.config.auto_update);
    EXPECT_FALSE(app.update_countdown);
    // Calling `back()` on an empty vector is undefined, so the test has to stop here if nothing
    // was saved.
    ASSERT_FALSE(log->saves.empty());
    EXPECT_FALSE(log->saves.back().auto_update);

    // Well past the first deadline, so a countdown that was only hidden from the label would start
    // the install now.
    log->advance(10s);
    ui.frame(app, ctx);
    EXPECT_TRUE(log->installs.empty());
    EXPECT_EQ(update_label(), "Update");

    // Ticking it again restarts a full countdown.
    ui.click(app, ctx, ItemKind::CheckBox, "Automatically update Kestro Ordune");
    EXPECT_EQ(update_label(), "Update (5s)");
}

// The same version is offered in both rounds. The second skip finds it on the list already, so it
// is neither added nor saved again, but the installed build is still launched.
TEST_F(WindowFrames, SkipTwiceRecordsTheVersionOnceAndLaunchesTheInstalledBuild) {
    LauncherApp app = make_app(installed_config());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        offer(app);
        ui.frame(app, ctx);
        ASSERT_TRUE(app.update_countdown);
        ui.click(app, ctx, ItemKind::Button, "Skip");
        EXPECT_EQ(app.state, UiState(ui::Launching{"6.0.0"}));
        EXPECT_FALSE(app.update_countdown);
    }
    // Compared as a whole list, so a duplicate entry would fail.
    EXPECT_EQ(app.config.skipped_versions, std::vector<std::string>{"6.1.0"});
    EXPECT_EQ(app.config.installed_version, "6.0.0") << "skipping confirms nothing new";
    EXPECT_EQ(app.config.installed_path, state::instance_dir(state::data_dir()));
    // Comes from the fixed wall clock of the fake services, not from the hand-moved one.
    EXPECT_EQ(app.config.last_checked, "2026-03-05T07:09:02Z");
    // First round: the skip list, then the launch record; second round: only the launch record.
    EXPECT_EQ(log->saves.size(), 3u);
    ASSERT_EQ(log->launches.size(), 2u);
    EXPECT_EQ(log->launches[1].dir, state::instance_dir(state::data_dir()));
    // One request to close per launch, so two rounds make two.
    EXPECT_EQ(ctx->closes, 2);
    EXPECT_TRUE(log->installs.empty());
}

// Unlike Cancel in the update dialog, this one only raises the flag. The state stays at
// downloading, since the running task is the one to end it.
TEST_F(WindowFrames, ProgressCancelSetsTheCancelFlagAndLeavesTheWindowOpen) {
    LauncherApp app = make_app();
    app.state = ui::Downloading{"6.1.0", 0, 0, 0.0};
    ui.frame(app, ctx);
    ui.click(app, ctx, ItemKind::Button, "Cancel");
    EXPECT_TRUE(app.cancel_flag->load());
    EXPECT_EQ(ctx->closes, 0);
    EXPECT_EQ(app.state, UiState(ui::Downloading{"6.1.0", 0, 0, 0.0}));
}

TEST_F(WindowFrames, AnimatedStatesAskForTheNextFrameAndIdleOnesDoNot) {
    LauncherApp app = make_app();
    app.state = ui::Checking{};
    // Making the app may already have asked for delayed repaints; only those of the next frame
    // count.
    ctx->clear_delayed();
    ui.frame(app, ctx);
    const auto delays = ctx->delayed();
    EXPECT_NE(std::find(delays.begin(), delays.end(), kAnimationFrameDelay), delays.end());

    app.state = ui::Offline{"6.0.0"};
    // The first frame after the change of state may still ask for a repaint, so its requests are
    // thrown away and the second frame is the one judged.
    ui.frame(app, ctx);
    ctx->clear_delayed();
    ui.frame(app, ctx);
    EXPECT_TRUE(ctx->delayed().empty());
}

class MockupFrames : public WindowFrames {};

TEST_F(MockupFrames, ClickingThroughEveryStateAndButtonStartsNothingAndWritesNoSettings) {
    LauncherApp app = create_launcher_app(state::Config{}, false, true, ctx, test::fake_services(log));
    ui.frame(app, ctx);
    for (int i = 0; i < kMockupStateCount; ++i) {
        SCOPED_TRACE(mockup_state_label(i));
        ui.click(app, ctx, ItemKind::Selectable, mockup_state_label(i));
        EXPECT_EQ(app.mockup_state, i);
        EXPECT_EQ(app.state, UiState(ui::Checking{}));  // the real state is never touched
        // The headless window is 420 points high and the bar lies along its bottom, so an item
        // that ends above this line belongs to the sample panel.
        const float bar_top = 420.0f - kMockupBarHeight;
        for (const char* label : {"Retry", "Skip", "Cancel", "Close"}) {
            const DrawnItem* b = ui.find(ItemKind::Button, label);
            // The bar has a Close button of its own that does close the window; the position check
            // keeps it from being clicked here.
            if (b && b->max.y <= bar_top) ui.click(app, ctx, ItemKind::Button, label);
        }
        // Unticked and ticked again, so the setting is back on when the next sample state is
        // shown.
        if (ui.find(ItemKind::CheckBox, "Automatically update Kestro Ordune")) {
            ui.click(app, ctx, ItemKind::CheckBox, "Automatically update Kestro Ordune");
            EXPECT_FALSE(app.config.auto_update);
            ui.click(app, ctx, ItemKind::CheckBox, "Automatically update Kestro Ordune");
            EXPECT_EQ(update_label(), "Update (5s)");  // the countdown still runs in mockup mode
            const DrawnItem* update = ui.find_prefix(ItemKind::Button, "Update");
            ASSERT_NE(update, nullptr);
            ui.click(app, ctx, ItemKind::Button, update->label);
        }
    }
    EXPECT_EQ(ctx->closes, 0) << "the sample states' buttons do nothing";
    EXPECT_TRUE(log->checks.empty());
    EXPECT_TRUE(log->installs.empty());
    EXPECT_TRUE(log->launches.empty());
    EXPECT_TRUE(log->saves.empty());
    // Looks at the disk as well, because the empty `saves` list only proves that the fake service
    // was not called.
    EXPECT_FALSE(std::filesystem::exists(state::settings_path(state::data_dir())));
    EXPECT_TRUE(app.config.skipped_versions.empty());
    EXPECT_EQ(app.state, UiState(ui::Checking{}));
}

TEST_F(MockupFrames, EscapeClosesTheWindow) {
    LauncherApp app = create_launcher_app(state::Config{}, false, true, ctx, test::fake_services(log));
    ui.frame(app, ctx);
    // The key is held during one frame and released afterwards, so the frame sees a press.
    ui.key_escape(true);
    ui.frame(app, ctx);
    ui.key_escape(false);
    EXPECT_EQ(ctx->closes, 1);
    EXPECT_TRUE(log->checks.empty());
}

TEST_F(MockupFrames, BarCloseClosesTheWindow) {
    LauncherApp app = create_launcher_app(state::Config{}, false, true, ctx, test::fake_services(log));
    ui.frame(app, ctx);
    const DrawnItem* close = ui.find(ItemKind::Button, "Close");
    ASSERT_NE(close, nullptr);
    // Makes sure the button found is the bar's and not one of a sample panel.
    EXPECT_GE(close->min.y, 420.0f - kMockupBarHeight);
    ui.click(app, ctx, ItemKind::Button, "Close");
    EXPECT_EQ(ctx->closes, 1);
}

// The bar's items stay inside it, apart from one another, and the Close
// button keeps the height of a button.
TEST_F(MockupFrames, TheBarFitsItsItemsAndAWholeCloseButton) {
    LauncherApp app = create_launcher_app(state::Config{}, false, true, ctx, test::fake_services(log));
    ui.frame(app, ctx);
    const float bar_top = 420.0f - kMockupBarHeight;
    std::vector<DrawnItem> bar;
    for (const DrawnItem& item : ui.items()) {
        // Items are sorted out by their top edge alone, so one that sticks out above the bar is
        // missed here and shows up as a wrong count below.
        if (item.min.y >= bar_top) bar.push_back(item);
    }
    ASSERT_EQ(bar.size(), kMockupStateCount + 3 + 2 + 1u) << "states, themes, modes and Close";
    for (const DrawnItem& item : bar) {
        SCOPED_TRACE(item.label);
        EXPECT_GE(item.min.x, 8.0f);
        EXPECT_LE(item.max.x, 512.0f);
        EXPECT_GE(item.min.y, bar_top + 2.0f);
        EXPECT_LE(item.max.y, 420.0f - 2.0f);
        for (const DrawnItem& other : bar) {
            // Told apart by address, since two items could carry the same label.
            if (&other == &item) continue;
            // Two boxes are apart when one ends before the other begins in either direction;
            // shared edges are allowed.
            bool apart = item.max.x <= other.min.x || other.max.x <= item.min.x || item.max.y <= other.min.y ||
                         other.max.y <= item.min.y;
            EXPECT_TRUE(apart) << "overlaps " << other.label;
        }
    }
    // Relies on Close being drawn last; the label check catches a changed order.
    const DrawnItem close = bar.back();
    ASSERT_EQ(close.label, "Close");
    EXPECT_GE(close.max.y - close.min.y, 20.0f) << "a button, not a squeezed label";
}

TEST_F(MockupFrames, ThemeChoiceOverridesTheSystemThemeInTheNextFrame) {
    LauncherApp app = create_launcher_app(state::Config{}, false, true, ctx, test::fake_services(log));
    ui.frame(app, ctx, false);
    ui.click(app, ctx, ItemKind::Selectable, "Dark");
    // The system theme is still passed as light, so a dark background can come only from the
    // choice in the bar.
    ui.frame(app, ctx, false);
    EXPECT_EQ(app.theme_override, 2);
    ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(bg), theme_palette(true).panel_fill.u32());

    ui.click(app, ctx, ItemKind::Selectable, "Light");
    // The reverse case, with a dark system theme, shows that the light choice is a real override
    // and not just a return to the system's.
    ui.frame(app, ctx, true);
    bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(bg), theme_palette(false).panel_fill.u32());

    ui.click(app, ctx, ItemKind::Selectable, "ImageJ");
    EXPECT_TRUE(app.launch_mode);
}

// The mockup window gains 44 points in height and keeps the width of 520 on which the right edge
// of 512 in the layout tests rests.
TEST(WindowOptions, MockupWindowIsTaller) {
    EXPECT_EQ(window_options(false).height, 420);
    EXPECT_EQ(window_options(true).height, 464);
    EXPECT_EQ(window_options(true).width, 520);
    EXPECT_FALSE(window_options(true).resizable);
    EXPECT_EQ(window_options(false).title, "Kestro Ordune Launcher");
}

}  // namespace
}  // namespace kestro::gui
