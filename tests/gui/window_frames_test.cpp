// The window's frames driven headless through clicks: failure panel, update
// dialog countdown, skip, cancel and mockup mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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

release::ReleaseData offered_release(std::optional<std::string> changelog = std::nullopt) {
    release::ReleaseData r;
    r.version = "6.1.0";
    r.changelogUrl = std::move(changelog);
    return r;
}

class WindowFrames : public ::testing::Test {
protected:
    LauncherApp make_app(state::Config config = {}) {
        return create_launcher_app(std::move(config), false, false, ctx, test::fake_services(log));
    }

    void offer(LauncherApp& app) { apply_message(app, ctx, messages::UpdateAvailable{offered_release(), "6.0.0"}); }

    std::string update_label() const {
        const DrawnItem* b = ui.find_prefix(ItemKind::Button, "Update");
        return b ? b->label : std::string("<none>");
    }

    kestro::test::TempDataHome home;
    HeadlessUi ui;
    std::shared_ptr<ServiceLog> log = std::make_shared<ServiceLog>();
    std::shared_ptr<RecordingContext> ctx = std::make_shared<RecordingContext>();
};

TEST_F(WindowFrames, ErrorPanelWithBothButtonsClickedInOneFrameRetries) {
    LauncherApp app = make_app();
    app.state = ui::Error{"Download failed: timed out"};
    ui.frame(app, ctx);
    messages::CancelFlag old_flag = app.cancel_flag;
    ASSERT_EQ(log->check_tasks, 1);

    inject_click("Retry");
    inject_click("Close");
    ui.frame(app, ctx);

    EXPECT_EQ(log->check_tasks, 2);
    EXPECT_TRUE(std::holds_alternative<ui::Checking>(app.state));
    EXPECT_TRUE(old_flag->load());
    EXPECT_NE(app.cancel_flag, old_flag);
    EXPECT_FALSE(ctx->close_requested);
}

TEST_F(WindowFrames, ErrorPanelCloseClickClosesTheWindow) {
    LauncherApp app = make_app();
    app.state = ui::Error{"Download failed: timed out"};
    ui.frame(app, ctx);
    ui.click(app, ctx, ItemKind::Button, "Close");
    EXPECT_TRUE(ctx->close_requested);
    EXPECT_EQ(log->check_tasks, 1);
}

TEST_F(WindowFrames, CountdownShowsSecondsLeftAndStartsTheUpdateOnceAtExpiry) {
    LauncherApp app = make_app();
    offer(app);
    ui.frame(app, ctx);
    EXPECT_EQ(update_label(), "Update (5s)");

    log->advance(4500ms);
    ui.frame(app, ctx);
    EXPECT_EQ(update_label(), "Update (1s)");
    EXPECT_TRUE(log->install_tasks.empty());

    log->advance(500ms);
    ui.frame(app, ctx);
    ASSERT_EQ(log->install_tasks.size(), 1u);
    EXPECT_EQ(log->install_tasks[0].version, "6.1.0");
    EXPECT_EQ(app.state, UiState(ui::Downloading{"6.1.0", 0, 0, 0.0}));
    EXPECT_FALSE(app.update_countdown);

    log->advance(10s);
    ui.frame(app, ctx);
    ui.frame(app, ctx);
    EXPECT_EQ(log->install_tasks.size(), 1u);
}

TEST_F(WindowFrames, UpdateClickedInTheFrameTheCountdownExpiresStartsOnce) {
    LauncherApp app = make_app();
    offer(app);
    ui.frame(app, ctx);
    log->advance(4800ms);
    const DrawnItem* button = ui.find_prefix(ItemKind::Button, "Update (");
    ASSERT_NE(button, nullptr);
    ui.move_to(*button);
    ui.frame(app, ctx);
    ui.press();
    ui.frame(app, ctx);
    log->advance(200ms);
    ui.release();
    ui.frame(app, ctx);

    EXPECT_EQ(log->install_tasks.size(), 1u);
    ui.frame(app, ctx);
    EXPECT_EQ(log->install_tasks.size(), 1u);
}

TEST_F(WindowFrames, UntickingTheCheckBoxStopsTheCountdownAndSavesTheSetting) {
    LauncherApp app = make_app();
    offer(app);
    ui.frame(app, ctx);
    ASSERT_EQ(update_label(), "Update (5s)");

    log->advance(2s);
    ui.click(app, ctx, ItemKind::CheckBox, "Automatically update Kestro Ordune");
    EXPECT_EQ(update_label(), "Update");
    EXPECT_FALSE(app.config.auto_update);
    EXPECT_FALSE(app.update_countdown);
    ASSERT_FALSE(log->saves.empty());
    EXPECT_FALSE(log->saves.back().auto_update);

    log->advance(10s);
    ui.frame(app, ctx);
    EXPECT_TRUE(log->install_tasks.empty());
    EXPECT_EQ(update_label(), "Update");

    // Ticking it again restarts a full countdown.
    ui.click(app, ctx, ItemKind::CheckBox, "Automatically update Kestro Ordune");
    EXPECT_EQ(update_label(), "Update (5s)");
}

TEST_F(WindowFrames, SkipTwiceForTheSameVersionRecordsItOnce) {
    LauncherApp app = make_app();
    offer(app);
    ui.frame(app, ctx);
    ui.click(app, ctx, ItemKind::Button, "Skip");

    EXPECT_EQ(app.config.skipped_versions, std::vector<std::string>{"6.1.0"});
    ASSERT_EQ(log->launches.size(), 1u);
    EXPECT_EQ(log->launches[0], state::instance_dir());
    EXPECT_EQ(app.state, UiState(ui::Error{"Failed to launch: no such file"}));
    EXPECT_FALSE(ctx->close_requested);
    std::size_t saves_after_first = log->saves.size();

    log->launch_error.reset();
    offer(app);
    ui.frame(app, ctx);
    ui.click(app, ctx, ItemKind::Button, "Skip");

    EXPECT_EQ(app.config.skipped_versions, std::vector<std::string>{"6.1.0"});
    EXPECT_EQ(app.state, UiState(ui::Launching{"unknown"}));
    EXPECT_TRUE(ctx->close_requested);
    // The second skip saves only the launch record, not another skipped version.
    for (std::size_t i = saves_after_first; i < log->saves.size(); ++i) {
        EXPECT_EQ(log->saves[i].skipped_versions, std::vector<std::string>{"6.1.0"});
    }
    EXPECT_TRUE(log->install_tasks.empty());
}

TEST_F(WindowFrames, DialogCancelClosesWithoutStartingAnything) {
    LauncherApp app = make_app();
    offer(app);
    ui.frame(app, ctx);
    ui.click(app, ctx, ItemKind::Button, "Cancel");
    EXPECT_TRUE(ctx->close_requested);
    EXPECT_TRUE(log->install_tasks.empty());
    EXPECT_FALSE(app.cancel_flag->load());
}

TEST_F(WindowFrames, ProgressCancelSetsTheCancelFlagAndLeavesTheWindowOpen) {
    LauncherApp app = make_app();
    app.state = ui::Downloading{"6.1.0", 0, 0, 0.0};
    ui.frame(app, ctx);
    ui.click(app, ctx, ItemKind::Button, "Cancel");
    EXPECT_TRUE(app.cancel_flag->load());
    EXPECT_FALSE(ctx->close_requested);
    EXPECT_EQ(app.state, UiState(ui::Downloading{"6.1.0", 0, 0, 0.0}));
}

TEST_F(WindowFrames, AnimatedStatesAskForTheNextFrameAndIdleOnesDoNot) {
    LauncherApp app = make_app();
    app.state = ui::Checking{};
    ctx->delays.clear();
    ui.frame(app, ctx);
    EXPECT_NE(std::find(ctx->delays.begin(), ctx->delays.end(), kAnimationFrameDelay), ctx->delays.end());

    app.state = ui::Offline{"6.0.0"};
    ui.frame(app, ctx);
    ctx->delays.clear();
    ui.frame(app, ctx);
    EXPECT_TRUE(ctx->delays.empty());
}

class MockupFrames : public WindowFrames {};

TEST_F(MockupFrames, ClickingThroughEveryStateAndButtonWritesNoSettings) {
    // Real services: a settings write would land in the temporary data directory.
    LauncherApp app = create_launcher_app(state::Config{}, false, true, ctx);
    ui.frame(app, ctx);
    for (int i = 0; i < kMockupStateCount; ++i) {
        SCOPED_TRACE(mockup_state_label(i));
        ui.click(app, ctx, ItemKind::Selectable, mockup_state_label(i));
        EXPECT_EQ(app.mockup_state, i);
        EXPECT_EQ(app.state, UiState(ui::Checking{}));  // the real state is never touched
        const float bar_top = 420.0f - kMockupBarHeight;
        for (const char* label : {"Retry", "Skip", "Cancel"}) {
            const DrawnItem* b = ui.find(ItemKind::Button, label);
            if (b && b->max.y <= bar_top) ui.click(app, ctx, ItemKind::Button, label);
        }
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
    EXPECT_FALSE(ctx->close_requested);
    EXPECT_FALSE(std::filesystem::exists(state::settings_path()));
    EXPECT_TRUE(app.config.skipped_versions.empty());
    EXPECT_EQ(app.state, UiState(ui::Checking{}));
}

TEST_F(MockupFrames, EscapeClosesTheWindow) {
    LauncherApp app = create_launcher_app(state::Config{}, false, true, ctx, test::fake_services(log));
    ui.frame(app, ctx);
    ui.key_escape(true);
    ui.frame(app, ctx);
    ui.key_escape(false);
    EXPECT_TRUE(ctx->close_requested);
    EXPECT_EQ(log->check_tasks, 0);
}

TEST_F(MockupFrames, BarCloseClosesTheWindow) {
    LauncherApp app = create_launcher_app(state::Config{}, false, true, ctx, test::fake_services(log));
    ui.frame(app, ctx);
    const DrawnItem* close = ui.find(ItemKind::Button, "Close");
    ASSERT_NE(close, nullptr);
    EXPECT_GE(close->min.y, 420.0f - kMockupBarHeight);
    ui.click(app, ctx, ItemKind::Button, "Close");
    EXPECT_TRUE(ctx->close_requested);
}

TEST_F(MockupFrames, ThemeChoiceOverridesTheSystemThemeInTheNextFrame) {
    LauncherApp app = create_launcher_app(state::Config{}, false, true, ctx, test::fake_services(log));
    ui.frame(app, ctx, false);
    ui.click(app, ctx, ItemKind::Selectable, "Dark");
    ui.frame(app, ctx, false);
    EXPECT_EQ(app.theme_override, 2);
    ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(bg), theme_palette(true).panel_fill.u32());

    ui.click(app, ctx, ItemKind::Selectable, "Light");
    ui.frame(app, ctx, true);
    bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(bg), theme_palette(false).panel_fill.u32());

    ui.click(app, ctx, ItemKind::Selectable, "ImageJ");
    EXPECT_TRUE(app.launch_mode);
}

TEST(WindowOptions, MockupWindowIsTaller) {
    EXPECT_EQ(window_options(false).height, 420);
    EXPECT_EQ(window_options(true).height, 464);
    EXPECT_EQ(window_options(true).width, 520);
    EXPECT_FALSE(window_options(true).resizable);
    EXPECT_EQ(window_options(false).title, "Kestro Ordune Launcher");
}

}  // namespace
}  // namespace kestro::gui
