// The window's logic driven without a window: message sequences, the launch
// step, the countdown, repaint scheduling and the actions of a click.
#include "gui/launcher_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "recording_services.hpp"
#include "state/config.hpp"
#include "state/failed_update.hpp"
#include "state/paths.hpp"
#include "support/test_support.hpp"

namespace kestro::gui {
namespace {

namespace msg = messages;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

using test::CheckStart;
using test::InstallStart;
using test::LaunchCall;
using test::RecordingContext;
using test::ServiceLog;

// Fake outside world: a hand-moved clock, recorded tasks, launches and saves.
class WindowLogic : public ::testing::Test {
protected:
    // Saves fail by default in this fixture, yet log->saves still records each attempt, so tests
    // can count and inspect what the window tried to write.
    WindowLogic() {
        log->save_result = std::unexpected(std::string("read-only disk"));
    }  // save failures must not matter

    // Mostly fakes that record into log, with three real functions mixed in.
    AppServices services() {
        AppServices s = test::fake_services(log);
        // The instance directory and the failed-update file of the temporary data home.
        const AppServices real = AppServices::real(state::default_context());
        // These three work on the temporary data home. A failure recorded by one window is
        // therefore seen by the next window made in the same test, and an installed build needs
        // its instance directory created first.
        s.is_installed = real.is_installed;
        s.failed_update = real.failed_update;
        s.record_failed_update = real.record_failed_update;
        return s;
    }

    // Takes mockup before launch_mode, the reverse of create_launcher_app, and the compiler cannot
    // tell two swapped bools apart. With these services a normal window starts its check task
    // during creation, so checks.back() is valid as soon as this returns.
    LauncherApp make(state::Config config = {}, bool mockup = false, bool launch_mode = false) {
        return create_launcher_app(std::move(config), launch_mode, mockup, ctx, services());
    }

    // Messages sent by the newest check task, then one frame's start.
    void deliver(LauncherApp& app, std::vector<domain::WorkerMessage> messages) {
        // The whole batch is queued before the frame starts, so one begin_frame handles it in
        // order. checks must not be empty, and a failed ASSERT_TRUE here leaves only this helper,
        // not the calling test.
        for (auto& m : messages) ASSERT_TRUE(checks.back().reporter.sender().send(std::move(m)));
        begin_frame(app, ctx);
    }

    // The fields are fixed apart from the version, so two separate calls with the same version
    // compare equal. Tests use that to check the offer in a state or an install call.
    static domain::ReleaseData offered(std::string version = "2.0") {
        domain::ReleaseData r;
        r.version = std::move(version);
        r.downloads.push_back({"App", "http://127.0.0.1:1/App-Win64.zip", "windows", std::nullopt, std::nullopt});
        r.changelogUrl = "https://example.test/notes";
        return r;
    }

    // Passing nullopt gives settings with no recorded version. auto_update keeps its default, and
    // the countdown tests need that default to be on.
    static state::Config installed_config(std::optional<std::string> version = "1.0") {
        state::Config c;
        c.installed_version = std::move(version);
        return c;
    }

    // Declared first, so it is set up before the other members and torn down after them.
    kestro::test::TempDataHome home;
    // Must stand above the references below, which bind to its fields during construction.
    // Replacing the pointer later would leave them on the old log.
    std::shared_ptr<ServiceLog> log = std::make_shared<ServiceLog>();
    // Tests that loop over cases put a new context here, so closes and repaints start from zero
    // for each case.
    std::shared_ptr<RecordingContext> ctx = std::make_shared<RecordingContext>();
    // The log's fields under short names.
    Instant& now = log->now;
    // As references, these make checks.clear() or an assignment to launch_result act directly on
    // what the fakes use.
    std::vector<CheckStart>& checks = log->checks;
    std::vector<InstallStart>& installs = log->installs;
    std::vector<LaunchCall>& launches = log->launches;
    std::expected<void, std::string>& launch_result = log->launch_result;
    std::vector<state::Config>& saves = log->saves;
};

struct SequenceCase {
    const char* name;
    std::vector<domain::WorkerMessage> messages;
    UiState expected;
    // The three counters default to 0, so a row spells them out only when its sequence launches.
    int launches = 0;
    int saves = 0;
    int closes = 0;
};

// Each row feeds one batch of messages to a new window and compares the final state and the side
// effects.
TEST_F(WindowLogic, MessageSequencesLeadToTheirStates) {
    const auto release = offered();
    // The progress rows pin one rule: Progress keeps the version of a download already shown and
    // otherwise starts one with an empty version. After Downloading "2.0" the version stays "2.0",
    // while after Extracting "2.0" it becomes empty. A launcher download likewise keeps "2.3.0"
    // and its own state.
    const SequenceCase cases[] = {
        {"checking after an error", {domain::Error{"x"}, domain::Checking{}}, ui::Checking{}},
        {"progress while checking", {domain::Progress{10, 100, 5.0}}, ui::Downloading{"", 10, 100, 5.0}},
        {"progress after an error", {domain::Error{"x"}, domain::Progress{1, 0, 0.0}}, ui::Downloading{"", 1, 0, 0.0}},
        {"progress while extracting",
         {domain::Extracting{"2.0"}, domain::Progress{3, 4, 1.0}},
         ui::Downloading{"", 3, 4, 1.0}},
        {"progress on an offer",
         {domain::UpdateAvailable{release, "1.0"}, domain::Progress{3, 4, 1.0}},
         ui::Downloading{"", 3, 4, 1.0}},
        {"two progress messages while downloading",
         {domain::Downloading{"2.0"}, domain::Progress{1, 9, 2.0}, domain::Progress{5, 9, 3.0}},
         ui::Downloading{"2.0", 5, 9, 3.0}},
        {"progress of the launcher download",
         {domain::Checking{}, domain::UpdatingLauncher{"2.3.0"}, domain::Progress{5, 10, 1.5}},
         ui::UpdatingLauncher{"2.3.0", 5, 10, 1.5}},
        {"a new download starts from zero",
         {domain::Progress{5, 9, 3.0}, domain::Downloading{"2.0"}},
         ui::Downloading{"2.0", 0, 0, 0.0}},
        {"download then unpack", {domain::Downloading{"2.0"}, domain::Extracting{"2.0"}}, ui::Extracting{"2.0"}},
        {"installation failure",
         {domain::Downloading{"2.0"}, domain::Extracting{"2.0"}, domain::Error{"Installation failed: disk full"}},
         ui::Error{"Installation failed: disk full"}},
        {"launcher update failure",
         {domain::Checking{}, domain::UpdatingLauncher{"2.3.0"}, domain::LauncherUpdateFailed{"bad"}},
         ui::UpdateFailed{"bad"}},
        {"cancelled without an offer",
         {domain::Downloading{"2.0"}, domain::Cancelled{}},
         ui::Error{"Download cancelled"}},
        // The offer returns with the recorded version, not the one the message carried.
        {"cancelled after an offer",
         {domain::UpdateAvailable{release, "from message"}, domain::Downloading{"2.0"}, domain::Cancelled{}},
         ui::UpdateAvailable{release, "1.0"}},
        {"offer", {domain::Checking{}, domain::UpdateAvailable{release, "1.0"}}, ui::UpdateAvailable{release, "1.0"}},
        {"up to date waits before launching", {domain::Checking{}, domain::UpToDate{"1.0"}}, ui::UpToDate{"1.0"}},
        {"offline launches without bookkeeping",
         {domain::Checking{}, domain::Offline{"1.0"}},
         ui::Offline{"1.0"},
         1,
         0,
         1},
        {"installed launches and records",
         {domain::Downloading{"2.0"}, domain::Extracting{"2.0"}, domain::Installed{"2.0"}},
         ui::Launching{"2.0"},
         1,
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is shared by the whole loop, so the previous row's records have to go before the
        // new window adds its own check.
        checks.clear();
        launches.clear();
        saves.clear();
        ctx = std::make_shared<RecordingContext>();
        auto app = make(installed_config());
        // Read after make, so repaints requested while the window was being created do not count.
        int before = ctx->repaints();
        deliver(app, c.messages);
        EXPECT_EQ(app.state, c.expected);
        EXPECT_EQ(static_cast<int>(launches.size()), c.launches);
        EXPECT_EQ(static_cast<int>(saves.size()), c.saves);
        EXPECT_EQ(ctx->closes, c.closes);
        // A lower bound, because handling a message may ask for further repaints, such as the
        // delayed one before a launch.
        EXPECT_GE(ctx->repaints() - before, static_cast<int>(c.messages.size())) << "a repaint after each message";
    }
}

TEST_F(WindowLogic, InstalledRecordsVersionPathAndTimeThenCloses) {
    // launch_mode is switched on here to show that it travels from the window's creation to the
    // launch call.
    auto app = make(installed_config(), false, /*launch_mode=*/true);
    deliver(app, {domain::Installed{"2.0"}});
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].dir, state::instance_dir(state::data_dir()));
    EXPECT_TRUE(launches[0].launch_mode);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].installed_version, "2.0");
    EXPECT_EQ(saves[0].installed_path, state::instance_dir(state::data_dir()));
    // The text comes from the fake wall clock, which does not follow now: the up-to-date test
    // moves now by 1.5 s and expects the same text.
    EXPECT_EQ(saves[0].last_checked, "2026-03-05T07:09:02Z");
    EXPECT_EQ(app.config, saves[0]) << "the window's copy holds what was saved";
    EXPECT_EQ(ctx->closes, 1);
}

TEST_F(WindowLogic, OfflineWithNoRecordedVersionLaunchesAndTouchesNoSettings) {
    auto app = make(installed_config(std::nullopt));
    // A full copy, so a change to any field of the settings would show up below, not just one to
    // the version.
    const state::Config before = app.config;
    deliver(app, {domain::Offline{"unknown"}});
    EXPECT_EQ(app.state, UiState(ui::Offline{"unknown"}));
    EXPECT_EQ(launches.size(), 1u);
    EXPECT_TRUE(saves.empty());
    EXPECT_EQ(app.config, before);
    EXPECT_EQ(ctx->closes, 1);
}

TEST_F(WindowLogic, AFailedLaunchShowsTheErrorAndKeepsTheWindow) {
    // Set before the windows are made; the recorded launch then returns this reason, which ends up
    // behind "Failed to launch: ".
    launch_result = std::unexpected(std::string("No such file or directory"));
    // Both messages launch at once, but only Installed would record something afterwards. Running
    // both shows that the failure path is the same.
    const std::vector<domain::WorkerMessage> triggers[] = {{domain::Offline{"1.0"}}, {domain::Installed{"2.0"}}};
    for (const auto& trigger : triggers) {
        SCOPED_TRACE(trigger[0].index());
        saves.clear();
        auto app = make(installed_config());
        deliver(app, trigger);
        EXPECT_EQ(app.state, UiState(ui::Error{"Failed to launch: No such file or directory"}));
        // Recording comes only after a successful launch. Even the Installed "2.0" case therefore
        // leaves "1.0" in the settings and writes nothing.
        EXPECT_TRUE(saves.empty());
        EXPECT_EQ(app.config.installed_version, "1.0");
        EXPECT_EQ(ctx->closes, 0);
    }
}

TEST_F(WindowLogic, UpToDateLaunchesAfterOneAndAHalfSeconds) {
    auto app = make(installed_config());
    deliver(app, {domain::UpToDate{"1.0"}});
    auto delays = ctx->delayed();
    // Looks for the delay among the others instead of comparing the whole list, since other
    // repaints may be scheduled too.
    EXPECT_NE(std::find(delays.begin(), delays.end(), milliseconds(1500)), delays.end());

    // One millisecond short of the deadline: 1499 of 1500 ms have passed, so the state must not
    // move yet.
    now += 1499ms;
    begin_frame(app, ctx);
    EXPECT_TRUE(launches.empty());
    EXPECT_EQ(app.state, UiState(ui::UpToDate{"1.0"}));

    // Now exactly 1500 ms have passed. Reaching the deadline is enough; it need not be exceeded.
    now += 1ms;
    begin_frame(app, ctx);
    EXPECT_EQ(app.state, UiState(ui::Launching{"1.0"}));
    ASSERT_EQ(launches.size(), 1u);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].installed_version, "1.0");
    EXPECT_EQ(saves[0].last_checked, "2026-03-05T07:09:02Z");
    // The deadline must be cleared with the launch, or a following frame would find it expired
    // again.
    EXPECT_FALSE(app.launch_deadline);
    EXPECT_EQ(ctx->closes, 1);
}

TEST_F(WindowLogic, AnOfferWithinTheLaunchDelayCancelsTheLaunch) {
    auto app = make(installed_config());
    deliver(app, {domain::UpToDate{"1.0"}});
    // 700 ms into the 1500 ms delay, so the launch is still pending when the offer arrives.
    now += 700ms;
    deliver(app, {domain::UpdateAvailable{offered(), "1.0"}});
    // Far beyond the old deadline. The frame must drop it without launching, because the state is
    // no longer UpToDate.
    now += 10s;
    begin_frame(app, ctx);
    EXPECT_TRUE(launches.empty());
    EXPECT_FALSE(app.launch_deadline) << "the deadline lapses";
    EXPECT_TRUE(std::holds_alternative<ui::UpdateAvailable>(app.state));
}

TEST_F(WindowLogic, StartUpdateInstallsTheOfferOnANewChannel) {
    auto app = make(installed_config());
    deliver(app, {domain::UpdateAvailable{offered(), "1.0"}});
    // Keeps the old flag alive after the window swaps in a new one, so both its value and its
    // address can still be compared.
    auto old_cancel = app.cancel_flag;
    // Set by hand, to show that a click on the update stops a countdown that is still running.
    app.update_countdown = now + 2s;

    end_frame(app, ctx, PanelAction::StartUpdate, {});
    EXPECT_FALSE(app.update_countdown);
    EXPECT_EQ(app.state, UiState(ui::Downloading{"2.0", 0, 0, 0.0}));
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].release, offered());
    EXPECT_FALSE(old_cancel->load()) << "starting an update does not cancel anything";
    // These compare addresses, not values: the install task must have a flag of its own, and the
    // window must hold that same flag so that a later cancel reaches the new task.
    EXPECT_NE(&installs[0].reporter.cancel_flag(), old_cancel.get());
    EXPECT_EQ(&installs[0].reporter.cancel_flag(), app.cancel_flag.get());
    // A failed send means the old receiver is gone. A late message from the check task can no
    // longer overwrite the download state.
    EXPECT_FALSE(checks[0].reporter.sender().send(domain::Checking{}));

    // Progress carries no version, so the "2.0" expected below is the one StartUpdate put into the
    // state.
    ASSERT_TRUE(installs[0].reporter.sender().send(domain::Progress{7, 9, 1.0}));
    begin_frame(app, ctx);
    EXPECT_EQ(app.state, UiState(ui::Downloading{"2.0", 7, 9, 1.0}));
}

// The state is an error with no offer behind it, so there is no release to install; the pending
// countdown is still cleared.
TEST_F(WindowLogic, StartUpdateWithoutAnOfferOnlyStopsTheCountdown) {
    auto app = make(installed_config());
    deliver(app, {domain::Error{"x"}});
    app.update_countdown = now + 2s;
    end_frame(app, ctx, PanelAction::StartUpdate, {});
    EXPECT_FALSE(app.update_countdown);
    EXPECT_TRUE(installs.empty());
    EXPECT_EQ(app.state, UiState(ui::Error{"x"}));
    // A successful send shows that the receiver still exists. Replacing the channel without
    // starting a task would cut off the running one.
    EXPECT_TRUE(checks[0].reporter.sender().send(domain::Checking{})) << "the channel is kept";
}

TEST_F(WindowLogic, SkipForgetsWhatADownloadOfTheSkippedVersionLeft) {
    auto app = make(installed_config());
    std::vector<std::string> forgotten;
    // The window calls through its own copy of the services, so a function replaced after creation
    // still takes effect.
    app.services.forget_download = [&](const std::string& version) { forgotten.push_back(version); };
    deliver(app, {domain::UpdateAvailable{offered(), "1.0"}});
    end_frame(app, ctx, PanelAction::SkipVersion, {});
    EXPECT_EQ(forgotten, std::vector<std::string>{offered().version});
}

TEST_F(WindowLogic, SkipWithNoRecordedVersionTriesTheInstanceAnyway) {
    {
        // The inner scope keeps this window apart from the failing one below; here the launch
        // succeeds.
        auto app = make(installed_config(std::nullopt));
        deliver(app, {domain::UpdateAvailable{offered(), ""}});
        end_frame(app, ctx, PanelAction::SkipVersion, {});
        // "unknown" is only the text shown for a missing version. It must not reach the settings,
        // where the field stays empty.
        EXPECT_EQ(app.state, UiState(ui::Launching{"unknown"}));
        EXPECT_FALSE(app.config.installed_version);
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].dir, state::instance_dir(state::data_dir()));
    }
    launch_result = std::unexpected(std::string("missing"));
    auto app = make(installed_config(std::nullopt));
    // No offer was delivered to this window, yet skipping still goes on to the launch and reports
    // its failure.
    end_frame(app, ctx, PanelAction::SkipVersion, {});
    EXPECT_EQ(app.state, UiState(ui::Error{"Failed to launch: missing"}));
}

// Runs each action twice, first with working saves and then with failing ones. State, closes and
// number of attempts must match; only the diagnostics may differ.
TEST_F(WindowLogic, EachFailedSettingsSaveIsReportedOnTheDiagnosticsAndTheWindowGoesOnAsIfSaved) {
    struct Case {
        const char* name;
        std::function<void(LauncherApp&)> act;
        UiState expected;
        int closes;
        // Counts attempts, not successes, because the fake records a save before or despite its
        // failure result.
        std::size_t saves;
    };
    const std::vector<Case> cases = {
        {"the launch after an install", [&](LauncherApp& app) { deliver(app, {domain::Installed{"2.0"}}); },
         ui::Launching{"2.0"}, 1, 1},
        {"the check box",
         [&](LauncherApp& app) {
             deliver(app, {domain::UpdateAvailable{offered(), "1.0"}});
             // Called between frames, so the single save comes from the check box itself and not
             // from a launch.
             set_auto_update(app, false);
         },
         ui::UpdateAvailable{offered(), "1.0"}, 0, 1},
        // The skipped version, then what the launch records.
        {"skipping a version",
         [&](LauncherApp& app) {
             deliver(app, {domain::UpdateAvailable{offered(), "1.0"}});
             end_frame(app, ctx, PanelAction::SkipVersion, {});
         },
         ui::Launching{"1.0"}, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool fails : {false, true}) {
            // The result type is written out on both sides because std::unexpected and an empty
            // std::expected have no common type for the conditional operator to pick without it.
            log->save_result = fails ? std::expected<void, std::string>(std::unexpected(std::string("read-only disk")))
                                     : std::expected<void, std::string>();
            saves.clear();
            ctx = std::make_shared<RecordingContext>();
            std::vector<std::string> diagnostics;
            auto app = make(installed_config());
            // Must be set before act runs, since the saves happen inside it.
            app.services.diagnostic = [&](std::string_view line) { diagnostics.emplace_back(line); };
            c.act(app);
            // ASSERT, not EXPECT, because saves.back() below needs at least one element.
            ASSERT_EQ(saves.size(), c.saves);
            EXPECT_EQ(app.state, c.expected);
            EXPECT_EQ(ctx->closes, c.closes);
            EXPECT_EQ(app.config, saves.back()) << "the window keeps what it tried to save";
            // One line per failed attempt: skipping a version saves twice, so it expects two equal
            // lines when saves fail and an empty list when they work.
            EXPECT_EQ(diagnostics,
                      std::vector<std::string>(fails ? c.saves : 0, "Failed to save settings: read-only disk"));
        }
    }
}

// Expiry is noticed at the start of a frame but acted on at its end, and the check box is drawn in
// between. The end has to look at the setting again.
TEST_F(WindowLogic, SwitchingOffInTheFrameOfExpiryStartsNothing) {
    auto app = make(installed_config());
    deliver(app, {domain::UpdateAvailable{offered(), "1.0"}});
    start_countdown_if_due(app);
    now += 5s;
    auto start = begin_frame(app, ctx);
    // Makes sure the case is really reached; without an expired countdown the empty installs list
    // would prove nothing.
    ASSERT_TRUE(start.countdown_expired);
    set_auto_update(app, false);  // the check box, drawn after the frame's start
    end_frame(app, ctx, PanelAction::None, start);
    EXPECT_TRUE(installs.empty());
}

TEST_F(WindowLogic, NoCountdownWhenAutoUpdateIsOff) {
    auto config = installed_config();
    config.auto_update = false;
    auto app = make(config);
    deliver(app, {domain::UpdateAvailable{offered(), "1.0"}});
    start_countdown_if_due(app);
    EXPECT_FALSE(app.update_countdown);
}

TEST_F(WindowLogic, AfterACancelledDownloadNoCountdownStartsAgain) {
    auto app = make(installed_config());
    deliver(app, {domain::UpdateAvailable{offered(), "1.0"}});
    start_countdown_if_due(app);
    // The inner begin_frame runs before end_frame, as its argument, so this one line is a complete
    // frame in which the update is clicked.
    end_frame(app, ctx, PanelAction::StartUpdate, begin_frame(app, ctx));
    // StartUpdate moved the window to a new channel, so these go through the install task's
    // reporter; the check task's sender would fail.
    ASSERT_TRUE(installs.back().reporter.sender().send(domain::Progress{1, 9, 1.0}));
    ASSERT_TRUE(installs.back().reporter.sender().send(domain::Cancelled{}));
    begin_frame(app, ctx);
    EXPECT_EQ(app.state, UiState(ui::UpdateAvailable{offered(), "1.0"}));
    // Without this flag the restored offer would start counting down again and repeat the download
    // the user has just cancelled.
    EXPECT_FALSE(app.auto_countdown_allowed);

    start_countdown_if_due(app);
    EXPECT_FALSE(app.update_countdown);
    set_auto_update(app, false);
    set_auto_update(app, true);
    EXPECT_FALSE(app.update_countdown) << "the check box only changes the setting now";
    EXPECT_TRUE(app.config.auto_update);
    // One save for each of the two switches; starting and cancelling the download saved nothing.
    EXPECT_EQ(saves.size(), 2u);
    now += 10s;
    end_frame(app, ctx, PanelAction::None, begin_frame(app, ctx));
    // The one entry is the install that was cancelled, even 10 s later with auto_update on again.
    EXPECT_EQ(installs.size(), 1u);
}

TEST_F(WindowLogic, AFailedUpdateOffersTheInstalledBuildAndTheNextStartWaitsForTheUser) {
    // The fixture uses the real is_installed, so the directory has to exist for the build to be
    // offered after the failure.
    std::filesystem::create_directories(state::instance_dir(state::data_dir()));
    state::Config config = installed_config("1.0");
    config.auto_update = true;
    auto app = make(config);
    deliver(app, {domain::UpdateAvailable{offered("2.0"), "1.0"}});
    // Carries out the click alone, without the repaint scheduling and countdown handling of a
    // whole end_frame.
    carry_out_action(app, ctx, PanelAction::StartUpdate);
    ASSERT_EQ(installs.size(), 1u);
    ASSERT_TRUE(installs[0].reporter.sender().send(domain::Error{"Installation failed: No space left on device"}));
    begin_frame(app, ctx);
    // The second field names the installed build the error panel can start, here the recorded
    // "1.0".
    EXPECT_EQ(app.state, UiState(ui::Error{"Installation failed: No space left on device", "1.0"}));
    // The error message holds no version, so the "2.0" on record comes from the offer that was
    // being installed.
    EXPECT_EQ(state::failed_update_version(state::data_dir()), "2.0");

    // The installed build starts as an offline start does: nothing recorded.
    carry_out_action(app, ctx, PanelAction::StartInstalled);
    EXPECT_EQ(app.state, UiState(ui::Launching{"1.0"}));
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].dir, state::instance_dir(state::data_dir()));
    EXPECT_TRUE(saves.empty());
    EXPECT_EQ(ctx->closes, 1);

    // The next start offers the same release without the countdown; another release counts down.
    struct NextStart {
        const char* offered;
        bool counts_down;
    };
    for (const NextStart next : {NextStart{"2.0", false}, NextStart{"2.1", true}}) {
        SCOPED_TRACE(next.offered);
        // Made from the original config, so the failure can reach this window only through the
        // file in the data home.
        auto again = make(config);
        deliver(again, {domain::UpdateAvailable{offered(next.offered), "1.0"}});
        start_countdown_if_due(again);
        // "2.0" equals the recorded failure and must wait for a click; "2.1" differs and counts
        // down as usual.
        EXPECT_EQ(again.update_countdown.has_value(), next.counts_down);
    }

    // Once an update installs, the record is gone.
    auto later = make(config);
    deliver(later, {domain::UpdateAvailable{offered("2.0"), "1.0"}});
    carry_out_action(later, ctx, PanelAction::StartUpdate);
    ASSERT_TRUE(installs.back().reporter.sender().send(domain::Installed{"2.0"}));
    begin_frame(later, ctx);
    EXPECT_EQ(state::failed_update_version(state::data_dir()), std::nullopt);
}

TEST_F(WindowLogic, WithoutAnInstalledBuildAFailureOffersNothingToStart) {
    // Default settings and no instance directory, so there is neither a recorded version nor a
    // build.
    auto app = make();
    deliver(app, {domain::Downloading{"2.0"}, domain::Error{"Installation failed: bad archive"}});
    EXPECT_EQ(app.state, UiState(ui::Error{"Installation failed: bad archive"}));
    // The error names no build to start, so the action must do nothing, even if it arrives.
    carry_out_action(app, ctx, PanelAction::StartInstalled);
    EXPECT_TRUE(launches.empty());
    EXPECT_EQ(state::failed_update_version(state::data_dir()), std::nullopt);
}

TEST_F(WindowLogic, RepaintsAreScheduledForTheCountdownAndTheLaunch) {
    struct Case {
        const char* name;
        // Both times are what is left from now, and an empty one means that timer is not running.
        std::optional<milliseconds> countdown_left;
        std::optional<milliseconds> deadline_left;
        std::vector<milliseconds> expected;
    };
    // The countdown repaints when its label changes, which is the remainder over whole seconds:
    // 4200 ms gives 200 ms. At exactly 3000 ms the remainder is 0 and is raised to 1 ms. The
    // launch deadline uses the full time left, so 1250 ms and 300 ms give 250 ms and then 300 ms.
    const Case cases[] = {
        {"label changes in 0.2 s", 4200ms, std::nullopt, {200ms}},
        {"on a whole second, at least 1 ms", 3000ms, std::nullopt, {1ms}},
        {"launch deadline", std::nullopt, 700ms, {700ms}},
        {"both", 1250ms, 300ms, {250ms, 300ms}},
        {"nothing pending", std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = make(installed_config());
        if (c.countdown_left) app.update_countdown = now + *c.countdown_left;
        if (c.deadline_left) app.launch_deadline = now + *c.deadline_left;
        // Creating the window may already have scheduled repaints; only those of end_frame are
        // compared.
        ctx->clear_delayed();
        end_frame(app, ctx, PanelAction::None, {});
        EXPECT_EQ(ctx->delayed(), c.expected);
    }
}

TEST(CountdownSecondsLeft, RoundsAStartedSecondUp) {
    // Some distance from the clock's zero, so the moments before and after it are ordinary values.
    const Instant deadline = Instant{} + 100s;
    // A label shows 5 for 4.2 s and 4 for exactly 4 s. The result is unsigned, so a deadline 3 s
    // in the past has to be held at 0 instead of wrapping round.
    const std::pair<std::chrono::nanoseconds, std::uint64_t> cases[] = {
        {5s, 5}, {4200ms, 5}, {4s, 4}, {1ns, 1}, {0s, 0}, {-3s, 0},
    };
    for (auto [left, seconds] : cases) {
        SCOPED_TRACE(left.count());
        // The second argument is the current time, so a negative time left puts it after the
        // deadline.
        EXPECT_EQ(countdown_seconds_left(deadline, deadline - left), seconds);
    }
}

TEST(UtcTimeText, IsZeroPaddedIsoSecondsInUtc) {
    using namespace std::chrono;
    // The rows cover the epoch, zero padding, a leap day and fractions: 59 s and 999 ms stay at
    // 59, because rounding up would carry into the next day.
    const std::pair<system_clock::time_point, const char*> cases[] = {
        {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {sys_days{March / 5 / 2026} + 7h + 9min + 2s, "2026-03-05T07:09:02Z"},
        {sys_days{February / 29 / 2024} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59Z"},
        {sys_days{December / 31 / 1999} + 12h, "1999-12-31T12:00:00Z"},
    };
    for (auto [time, text] : cases) EXPECT_EQ(utc_time_text(time), text);
}

// The lock is asked for again in each frame. The settings are read only once it is held, since the
// other launcher may have changed them.
TEST_F(WindowLogic, WhileAnotherLauncherHoldsTheLockItShowsCheckingThenChecksTheSettingsOfThatMoment) {
    bool free = false;
    int prepared = 0;
    AppServices s = services();
    // Captured by reference, so the test can release the lock later by setting free.
    s.hold_lock = [&] { return free; };
    s.prepare = [&] {
        ++prepared;
        return installed_config("1.5");  // what the other launcher installed meanwhile
    };
    // Bypasses make, because the lock and prepare functions must be in place before creation,
    // which already tries to start the check.
    LauncherApp app = create_launcher_app(installed_config("1.0"), false, false, ctx, s);

    // Whole frames, because the retry is scheduled and carried out by the frame functions.
    for (int frame = 0; frame < 3; ++frame) {
        end_frame(app, ctx, PanelAction::None, begin_frame(app, ctx));
        EXPECT_EQ(app.state, UiState(ui::Checking{}));
    }
    EXPECT_TRUE(checks.empty());
    EXPECT_EQ(prepared, 0) << "nothing is touched before the lock is held";
    auto delays = ctx->delayed();
    EXPECT_NE(std::find(delays.begin(), delays.end(), kLockRetryDelay), delays.end()) << "it keeps asking";

    free = true;
    end_frame(app, ctx, PanelAction::None, begin_frame(app, ctx));
    ASSERT_EQ(checks.size(), 1u);
    // "1.5" comes from prepare; the "1.0" given at creation would be out of date by now.
    EXPECT_EQ(checks[0].config.installed_version, "1.5");
    EXPECT_EQ(app.config.installed_version, "1.5") << "the window records on top of the fresh settings";
    // A further frame with the lock held must neither prepare nor check a second time.
    end_frame(app, ctx, PanelAction::None, begin_frame(app, ctx));
    EXPECT_EQ(checks.size(), 1u);
    EXPECT_EQ(prepared, 1);
}

// The mockup frame never hands the logic an action; should one arrive, nothing happens.
TEST_F(WindowLogic, AMockupWindowCarriesOutNoPanelAction) {
    auto app = make(installed_config(), /*mockup=*/true);
    for (auto action : {PanelAction::Retry, PanelAction::StartUpdate, PanelAction::SkipVersion, PanelAction::Close}) {
        end_frame(app, ctx, action, {});
    }
    // Also shows that creating a mockup window starts no check task.
    EXPECT_TRUE(checks.empty());
    EXPECT_TRUE(installs.empty());
    EXPECT_TRUE(launches.empty());
    EXPECT_TRUE(saves.empty());
    EXPECT_EQ(ctx->closes, 0);
}

TEST(Mockup, LabelsAndSampleStatesFollowTheBarOrder) {
    const std::string v = "6.0.0-snapshot42";
    domain::ReleaseData sample;
    sample.version = v;
    sample.changelogUrl = "https://ordune.kestro.app/changes";
    // Row i belongs to bar position i. With the size fixed by kMockupStateCount, a new state
    // without a row leaves a null label here and fails the comparison, and a surplus row does not
    // compile.
    const std::pair<const char*, UiState> expected[kMockupStateCount] = {
        {"Checking", ui::Checking{}},
        {"Downloading", ui::Downloading{v, 536870912, 1073741824, 15728640.0}},
        {"Extracting", ui::Extracting{v}},
        {"Launching", ui::Launching{v}},
        {"Offline", ui::Offline{v}},
        {"Up-to-date", ui::UpToDate{v}},
        {"Error", ui::Error{"Cannot connect to server (connection refused). No Kestro Ordune installation found.\n\n"
                            "Please check your internet connection and try again."}},
        {"Updating launcher", ui::UpdatingLauncher{v, 536870912, 1073741824, 15728640.0}},
        {"Update failed", ui::UpdateFailed{"checksum mismatch"}},
        {"Update available", ui::UpdateAvailable{sample, "6.0.0 (snapshot 41)"}},
    };
    for (int i = 0; i < kMockupStateCount; ++i) {
        SCOPED_TRACE(i);
        // Compares the text; EXPECT_EQ on two const char pointers would compare addresses.
        EXPECT_STREQ(mockup_state_label(i), expected[i].first);
        EXPECT_EQ(mockup_sample_state(i, v), expected[i].second);
    }
}

// The real launch and settings file, on a temporary data directory.
class WindowWithRealServices : public ::testing::Test {
protected:
    // A stand-in application that records how it was started.
    void install_stand_in(const std::string& executable) {
        std::filesystem::create_directories(state::instance_dir(state::data_dir()));
        auto script = state::instance_dir(state::data_dir()) / executable;
        // The marker path is written into the script itself. When started, the script records its
        // own path and its arguments there, which shows both which file ran and how.
        kestro::test::write_file(script, "#!/bin/sh\necho \"$0 $*\" > '" + marker().string() + "'\n");
        // Includes the execute permission, without which the script could not be started directly.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::filesystem::path marker() const { return home.root() / "started"; }
    // The application runs as a separate process, so its output has to be waited for. After a
    // timeout the text read so far is returned, and the caller's search in it fails.
    std::string wait_for_marker() {
        (void)kestro::test::wait_until([&] { return std::filesystem::exists(marker()); }, 5s, 10ms);
        std::string text;
        (void)kestro::test::wait_until(
            [&] {
                text = kestro::test::read_file(marker());
                // The shell creates the file before echo writes to it, so existence alone could
                // yield an empty text. The final newline marks the line as complete.
                return !text.empty() && text.back() == '\n';
            },
            1s, 10ms);
        return text;
    }
    LauncherApp make(state::Config config, bool launch_mode) {
        AppServices services = AppServices::real(state::default_context());
        // The check task would ask the real release service; this window needs none.
        services.start_check_task = [this](state::Config, msg::TaskReporter reporter) { sender = reporter.sender(); };
        return create_launcher_app(std::move(config), launch_mode, false, ctx, std::move(services));
    }

    kestro::test::TempDataHome home;
    std::shared_ptr<RecordingContext> ctx = std::make_shared<RecordingContext>();
    msg::MessageSender sender;
};

TEST_F(WindowWithRealServices, InstalledStartsTheApplicationAndWritesTheSettings) {
    install_stand_in("kestro-windows-x64-gui.exe");
    // The real clock is used here, so the saved time can only be checked against a range.
    auto before = std::chrono::system_clock::now();
    auto app = make(state::Config{}, false);
    ASSERT_TRUE(sender.send(domain::Installed{"2.0"}));
    begin_frame(app, ctx);
    ASSERT_EQ(ctx->closes, 1) << testing::PrintToString(app.state);
    // The window closes without waiting for the application, so the start is confirmed through the
    // marker.
    EXPECT_NE(wait_for_marker().find("--display-mode=ordune"), std::string::npos);

    auto saved = state::load_config(state::settings_path(state::data_dir()));
    EXPECT_EQ(saved.installed_version, "2.0");
    EXPECT_EQ(saved.installed_path, state::instance_dir(state::data_dir()));
    ASSERT_TRUE(saved.last_checked);
    // Comparing strings works because the format has a fixed width and runs from year to second.
    // Both sides drop fractions, so a save within the same second still passes.
    EXPECT_GE(*saved.last_checked, utc_time_text(before));
    EXPECT_LE(*saved.last_checked, utc_time_text(std::chrono::system_clock::now()));
}

TEST_F(WindowWithRealServices, ASettingsFileThatCannotBeWrittenIsNamedOnTheDiagnosticsAndTheWindowStillCloses) {
    install_stand_in("kestro-windows-x64-gui.exe");
    const std::filesystem::path settings = state::settings_path(state::data_dir());
    // This makes the settings path itself a directory, and a non-empty one, which a plain remove
    // would not clear away.
    std::filesystem::create_directories(settings / "in the way");  // a folder where the file belongs
    auto app = make(state::Config{}, false);
    ASSERT_TRUE(sender.send(domain::Installed{"2.0"}));
    // Captures only this frame, in which the message is handled and the save attempted. The
    // capture ends before the checks, so their own output is not swallowed.
    testing::internal::CaptureStderr();
    begin_frame(app, ctx);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ctx->closes, 1) << testing::PrintToString(app.state);
    // The application has already started by then, so the failed save must not turn the state into
    // an error.
    EXPECT_EQ(app.state, UiState(ui::Launching{"2.0"}));
    EXPECT_NE(wait_for_marker().find("--display-mode=ordune"), std::string::npos);
    EXPECT_NE(said.find("Failed to save settings: " + settings.string() + ": "), std::string::npos) << said;
}

TEST_F(WindowWithRealServices, OfflineStartsImageJAndLeavesTheSettingsFileAlone) {
    // Only this executable exists, so the launch has to find it without the one used in the other
    // tests.
    install_stand_in("ImageJ-win64.exe");
    auto app = make(state::Config{}, true);
    ASSERT_TRUE(sender.send(domain::Offline{"unknown"}));
    begin_frame(app, ctx);
    ASSERT_EQ(ctx->closes, 1) << testing::PrintToString(app.state);
    EXPECT_NE(wait_for_marker().find("ImageJ-win64.exe"), std::string::npos);
    // The folder is new, so a settings file could only have come from this window.
    EXPECT_FALSE(std::filesystem::exists(state::settings_path(state::data_dir())));
}

TEST_F(WindowWithRealServices, AMissingApplicationIsReportedAndNothingIsSaved) {
    // The instance directory exists but is empty, so what fails is finding something to start.
    std::filesystem::create_directories(state::instance_dir(state::data_dir()));
    auto app = make(state::Config{}, false);
    ASSERT_TRUE(sender.send(domain::Installed{"2.0"}));
    begin_frame(app, ctx);
    auto* error = std::get_if<ui::Error>(&app.state);
    ASSERT_TRUE(error);
    // Only the prefix is fixed; the reason after it comes from the real launch.
    EXPECT_TRUE(error->message.starts_with("Failed to launch: ")) << error->message;
    EXPECT_EQ(ctx->closes, 0);
    // Installed "2.0" arrived, but with nothing started it must not be recorded.
    EXPECT_FALSE(std::filesystem::exists(state::settings_path(state::data_dir())));
}

}  // namespace
}  // namespace kestro::gui
