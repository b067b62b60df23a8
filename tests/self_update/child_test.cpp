// The child side with real processes: the wait for the parent, the swap with its
// retries, the settings, the relaunch and the fallback to the installed application.
#include "self_update/child.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "self_update_fixtures.hpp"
#include "state/config.hpp"
#include "state/context.hpp"
#include "state/launcher_lock.hpp"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;
using self_update::ChildOptions;

// Runs the child in the test process on real files below temporary folders. The programs are shell
// scripts that record their arguments, so a test sees which one was started and with what. Tests
// adjust options_ before calling run().
class ChildSide : public ::testing::Test {
protected:
    // One test also calls this by hand before each of its cases, so it must rebuild the scripts
    // and settings that a run changes. It does not reset options_.rename, options_.lock_wait or
    // delays_.
    void SetUp() override {
        write_script(target_, "echo old");
        // Only the staged script writes relaunched_, so that file appearing proves the new program
        // ran, not the old one.
        write_script(staged_, record_args_to(relaunched_));
        state::Config config;
        config.installed_version = "1.3.0";
        config.pending_launcher_update = pending_;
        config.launcher_update_retry_after = 1000;  // an old cooldown, long over
        ASSERT_TRUE(state::save_config_to(config, settings_));
        // Each application records into its own file, which shows the mode the fallback chose.
        write_script(instance_ / "kestro-windows-x64-gui.exe", record_args_to(dir_ / "kestro.args"));
        write_script(instance_ / "ImageJ-win64.exe", record_args_to(dir_ / "imagej.args"));

        options_.parent_wait = 3s;
        options_.parent_poll = 20ms;
        // Retries wait on a virtual clock: the schedule is checked, not slept.
        options_.sleep_before_retry = [this](std::chrono::milliseconds d) {
            // delays_ keeps the schedule in order, and virtual_elapsed_ lets a fake rename decide
            // when the target becomes free.
            delays_.push_back(d);
            virtual_elapsed_ += d;
        };
    }

    // Returns the child's exit status: 0 when the swap, the settings and the relaunch all succeed,
    // 1 when one fails or another launcher keeps the lock, even if the fallback then starts the
    // application.
    int run(std::uint32_t parent, const std::vector<std::string>& relaunch = {}) {
        return self_update::run_self_update_child(context_, target_, staging_, parent, relaunch, options_);
    }

    // The child runs in this process, so its id here is the test's own.
    fs::path temporary_copy() const {
        return self_update::temporary_copy_path(target_, platform::current_process_id());
    }

    std::string start_line() const {
        return fmt::format("child: start target={} staging={}", target_.string(), staging_.string());
    }

    // A failure keeps the pending update and sets a cooldown of 3600 seconds from the moment it
    // happened. The caller reads the clock on both sides of run(): with 100 before and 102 after,
    // the value must lie in 3700 to 3702.
    void expect_failed_settings(std::int64_t before, std::int64_t after) {
        state::Config saved = state::load_config(settings_);
        EXPECT_EQ(saved.pending_launcher_update, pending_);
        ASSERT_TRUE(saved.launcher_update_retry_after);
        EXPECT_GE(*saved.launcher_update_retry_after, before + 3600);
        EXPECT_LE(*saved.launcher_update_retry_after, after + 3600);
        EXPECT_EQ(saved.installed_version, "1.3.0");
    }

    // Members are initialized in the order they are declared, and the paths below are built from
    // home_, dir_ and one another, so these two must stay above them.
    TempDataHome home_;
    TempDir dir_;
    state::Context context_ = state::default_context();
    fs::path settings_ = home_.data_dir() / "settings.json";
    fs::path instance_ = home_.data_dir() / "instances" / "snapshot";
    fs::path target_ = dir_ / "app" / "kestro-launcher-win64.exe";
    fs::path staging_ = dir_ / "kestro-launcher-update-2.2.1-42";
    fs::path staged_ = staging_ / "extract" / "kestro-launcher-win64.exe";
    fs::path relaunched_ = dir_ / "relaunched.args";
    state::PendingLauncherUpdate pending_{"2.2.1", staged_, std::string(64, 'b')};
    ChildOptions options_;
    std::vector<std::chrono::milliseconds> delays_;
    std::chrono::milliseconds virtual_elapsed_{0};
};

TEST_F(ChildSide, SwapsAndRelaunchesAtOnceWhenTheParentHasEnded) {
    // Twice the 15 s bound checked below, so waiting out the full time for an ended parent would
    // fail the test.
    options_.parent_wait = 30s;
    fs::path app = target_.parent_path();
    // The two names with a number after "updating-" are leftovers of the target and must go. The
    // backup, the name without a number and the copy of another program must stay.
    for (const char* name :
         {"kestro-launcher-win64.exe.updating-17", "kestro-launcher-win64.exe.updating-99",
          "kestro-launcher-win64.exe.bak", "kestro-launcher-win64.exe.updating", "other.exe.updating-5"}) {
        write_file(app / name, "x");
    }
    // The space and the empty argument show that arguments arrive one by one, neither split nor
    // dropped.
    std::vector<std::string> relaunch = {"--mode", "imagej", "two words", ""};
    auto started = std::chrono::steady_clock::now();

    EXPECT_EQ(run(ended_process_id(), relaunch), 0);

    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "waited for a parent that had ended";
    EXPECT_EQ(read_file(target_), read_file(staged_));
    // The relaunched program runs on its own after run() returns, so its file has to be waited
    // for.
    ASSERT_TRUE(wait_for_file(relaunched_));
    EXPECT_EQ(read_lines(relaunched_), relaunch);
    state::Config saved = state::load_config(settings_);
    EXPECT_FALSE(saved.pending_launcher_update);
    EXPECT_FALSE(saved.launcher_update_retry_after);
    EXPECT_EQ(saved.installed_version, "1.3.0");
    EXPECT_FALSE(fs::exists(app / "kestro-launcher-win64.exe.updating-17"));
    EXPECT_FALSE(fs::exists(app / "kestro-launcher-win64.exe.updating-99"));
    EXPECT_FALSE(fs::exists(temporary_copy()));
    for (const char* kept :
         {"kestro-launcher-win64.exe.bak", "kestro-launcher-win64.exe.updating", "other.exe.updating-5"}) {
        EXPECT_TRUE(fs::exists(app / kept)) << kept;
    }
    EXPECT_TRUE(delays_.empty());
    EXPECT_EQ(log_messages(), (std::vector<std::string>{start_line(), "child: applied update to " + target_.string()}));
}

TEST_F(ChildSide, WaitsForALauncherHoldingTheLockAndLeavesTheUpdateToOneThatStays) {
    // Well above the 100 ms after which the lock is released, so a slow machine still sees the
    // release in time.
    options_.lock_wait = 600ms;
    // The held case goes first because it must find the state SetUp() made; the released one
    // replaces the target and clears the pending update.
    for (bool released : {false, true}) {
        SCOPED_TRACE(released ? "released after 100 ms" : "held throughout");
        // Another launcher: a lock on the same file through a handle of its own.
        auto other = platform::try_lock_file(state::launcher_lock_path(home_.data_dir()));
        ASSERT_TRUE(other && *other);
        std::thread releaser([&] {
            if (!released) return;
            std::this_thread::sleep_for(100ms);
            other->reset();
        });
        int status = run(ended_process_id());
        // The thread uses `other` by reference, so it must end before that variable goes out of
        // scope.
        releaser.join();
        if (released) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(read_file(target_), read_file(staged_));
            continue;
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(log_messages().back(), "child: another launcher holds the data folder; leaving the update to it");
        state::Config saved = state::load_config(settings_);
        EXPECT_EQ(saved.pending_launcher_update, pending_) << "the settings belong to the other launcher";
        EXPECT_EQ(saved.launcher_update_retry_after, 1000) << "no cooldown: the other launcher may try at once";
        EXPECT_FALSE(fs::exists(dir_ / "kestro.args")) << "the other launcher starts the application";
    }
}

// The parent notes each hand-over with the child's id; the next start takes a
// note the child never answered for a loop and sets a cooldown. A child that
// failed (its own cooldown stands) or left the update to another launcher (none
// is due) must answer for it, or that start renews or invents a cooldown.
TEST_F(ChildSide, SaysHowTheHandOverEndedSoThatTheNextStartJudgesOnlyWhatItLeft) {
    struct Case {
        const char* name;
        std::function<void(ChildOptions&, std::optional<platform::FileLock>&)> arrange;
        int status;
        bool note_left;  // the version alone, for the relaunched launcher to judge
    };
    // "applied" keeps the defaults, "apply failed" refuses each rename so that the retries run out
    // on the virtual clock, and the last case holds the lock for longer than the child waits.
    const std::vector<Case> cases = {
        {"applied", [](ChildOptions&, std::optional<platform::FileLock>&) {}, 0, true},
        {"apply failed",
         [](ChildOptions& o, std::optional<platform::FileLock>&) {
             o.rename = [](const fs::path&, const fs::path&) -> std::expected<void, std::string> {
                 return std::unexpected(std::string("Text file busy"));
             };
         },
         1, false},
        {"left to the launcher holding the lock",
         [this](ChildOptions& o, std::optional<platform::FileLock>& other) {
             o.lock_wait = 100ms;
             other = platform::try_lock_file(state::launcher_lock_path(home_.data_dir())).value();
             ASSERT_TRUE(other);
         },
         1, false},
    };
    const fs::path note = home_.data_dir() / "launcher-update-attempt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        context_ = state::default_context();  // a launcher that has not yet taken the lock
        // Kept from before arrange() and put back after the run, so that a failing rename or a
        // short lock wait does not reach the next case.
        ChildOptions options = options_;
        std::optional<platform::FileLock> other;
        c.arrange(options_, other);
        // Plays the parent's part. The child works in this process, so the note carries this
        // process id and the child can recognize it as its own.
        self_update::record_update_attempt(home_.data_dir(), "2.2.1", platform::current_process_id());
        // The cooldown from before the run, 1000 from SetUp(), which a child that leaves the
        // update to another launcher must not touch.
        const std::optional<std::int64_t> retry_after = state::load_config(settings_).launcher_update_retry_after;

        EXPECT_EQ(run(ended_process_id()), c.status);
        other.reset();
        options_ = options;
        const state::Config after_child = state::load_config(settings_);
        if (c.status == 0) {
            EXPECT_FALSE(after_child.launcher_update_retry_after);
        }
        if (c.name == std::string("left to the launcher holding the lock")) {
            EXPECT_EQ(after_child.launcher_update_retry_after, retry_after) << "no cooldown is due";
        }

        EXPECT_EQ(fs::exists(note), c.note_left);
        if (c.note_left) {
            EXPECT_EQ(read_file(note), "2.2.1") << "no child id: judged at once";
        }
        // The next start of this launcher, which is still 2.2.0.
        state::Config next = after_child;
        // True means the next start took the note as an update that did not hold. After "applied"
        // the version alone remains while this launcher is still 2.2.0, so it is judged; without a
        // note there is nothing to judge and the saved cooldown stays.
        EXPECT_EQ(self_update::check_update_attempt(home_.data_dir(), next), c.note_left);
        if (!c.note_left) {
            EXPECT_EQ(state::load_config(settings_).launcher_update_retry_after,
                      after_child.launcher_update_retry_after)
                << "the child's verdict stands";
        }
        // A note, log or argument file left here would be taken for the work of the next case.
        fs::remove(note);
        fs::remove(home_.data_dir() / "self-update.log");
        fs::remove(dir_ / "kestro.args");
        fs::remove(relaunched_);
    }
}

TEST_F(ChildSide, ParentThatKeepsRunningIsWaitedForThenTheSwapProceeds) {
    LivingProcess parent;
    options_.parent_wait = 400ms;
    auto started = std::chrono::steady_clock::now();
    // A parent that outlives the wait is no failure: the swap and the relaunch follow and the
    // status is 0.
    EXPECT_EQ(run(parent.pid()), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_TRUE(platform::process_is_running(parent.pid()));
    EXPECT_EQ(read_file(target_), read_file(staged_));
    EXPECT_TRUE(wait_for_file(relaunched_));
}

TEST(WaitForParentExit, ReturnsWhenTheProcessEndsOrTheWaitIsOver) {
    // Uses the steady clock, so a change of the system time during the test cannot distort the
    // result.
    auto elapsed = [](auto&& wait) {
        auto t = std::chrono::steady_clock::now();
        wait();
        return std::chrono::steady_clock::now() - t;
    };
    std::uint32_t ended = ended_process_id();
    // The bound is half the permitted wait, which leaves a slow machine plenty of room and still
    // tells an early return from a full wait.
    EXPECT_LT(elapsed([&] { self_update::wait_for_parent_exit(ended, 20s, 200ms); }), 10s);
    // This id lies far above the largest Linux process id and would be -16 as a signed pid_t; it
    // must count as a process that has ended.
    EXPECT_LT(elapsed([&] { self_update::wait_for_parent_exit(0xFFFFFFF0u, 20s, 200ms); }), 10s);

    auto ending = platform::spawn_process("/bin/sleep", {"0.3"});
    ASSERT_TRUE(ending);
    // Reaped meanwhile so that it does not linger as a zombie of ours.
    std::thread reaper([&] {
        (void)test::wait_until(
            [&] {
                // An error from try_wait also ends the polling, since there is then nothing more
                // to reap.
                auto r = ending->try_wait();
                return !r || *r;
            },
            5s);
    });
    auto took = elapsed([&] { self_update::wait_for_parent_exit(ending->pid(), 20s, 50ms); });
    reaper.join();
    // The 0.3 s of sleep began shortly before the measurement did, hence the lower bound of 250
    // ms.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);

    LivingProcess living;
    EXPECT_GE(elapsed([&] { self_update::wait_for_parent_exit(living.pid(), 300ms, 50ms); }), 300ms);
}

TEST_F(ChildSide, TargetBusyForOneAndAHalfSecondsIsReplacedOnTheFourthAttempt) {
    int attempts = 0;
    // Attempts fall at 0, 250, 750 and 1750 ms of virtual time. The fourth is the first at or past
    // 1500 ms, so three delays are recorded and the real rename then runs.
    options_.rename = [&](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
        ++attempts;
        if (virtual_elapsed_ < 1500ms) return std::unexpected(std::string("Text file busy (os error 26)"));
        return platform::rename_replace(from, to);
    };
    EXPECT_EQ(run(ended_process_id()), 0);
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(delays_, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms}));
    EXPECT_EQ(read_file(target_), read_file(staged_));
    EXPECT_TRUE(wait_for_file(relaunched_));
}

TEST_F(ChildSide, TargetThatNeverFreesSetsTheCooldownAndLeavesTheLaunchToALivingParent) {
    LivingProcess parent;
    options_.parent_wait = 200ms;
    int attempts = 0;
    options_.rename = [&](const fs::path&, const fs::path&) -> std::expected<void, std::string> {
        ++attempts;
        // The number in the text shows which error reaches the log: that of the eighth and last
        // attempt.
        return std::unexpected(fmt::format("Text file busy (attempt {})", attempts));
    };
    std::int64_t before = platform::unix_seconds_now();
    EXPECT_EQ(run(parent.pid(), {"--mode", "kestro"}), 1);
    std::int64_t after = platform::unix_seconds_now();

    // The first attempt and one more after each of the seven delays.
    EXPECT_EQ(attempts, 8);
    EXPECT_EQ(delays_, self_update::REPLACE_RETRY_DELAYS);
    EXPECT_EQ(read_file(target_), "#!/bin/sh\necho old\n");
    // The copy made beside the target must be removed once the retries are used up.
    EXPECT_FALSE(fs::exists(temporary_copy()));
    expect_failed_settings(before, after);
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{start_line(),
                                        fmt::format("child: apply failed: Failed to replace {} with {}: Text file busy "
                                                    "(attempt 8)",
                                                    target_.string(), temporary_copy().string()),
                                        "child: parent still alive; leaving the launch to it"}));
    // Neither program may start while the parent lives, or the user would get the application
    // twice.
    EXPECT_FALSE(fs::exists(dir_ / "kestro.args"));
    EXPECT_FALSE(fs::exists(relaunched_));
}

TEST_F(ChildSide, FailedCopyFallsBackToTheInstalledApplicationInTheModeOfTheRelaunchArguments) {
    struct Case {
        std::vector<std::string> relaunch;
        const char* started;
    };
    // The mode is matched without regard to case and the first known value wins: "other" is passed
    // over, and IMAGEJ beats the later kestro. A --mode without a value, or no arguments at all,
    // gives kestro.
    const std::vector<Case> cases = {
        {{"--mode", "ImageJ"}, "imagej.args"},
        {{"--mode", "other", "--mode", "kestro"}, "kestro.args"},
        {{"--mode", "other", "--mode", "IMAGEJ", "--mode", "kestro"}, "imagej.args"},
        {{"x", "--mode"}, "kestro.args"},
        {{}, "kestro.args"},
    };
    // Without the staged file the copy fails, before any rename. It stays missing for all cases.
    fs::remove(staged_);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.relaunch, " ")));
        // An old log would spoil the count of three lines, and an old argument file would satisfy
        // wait_for_file() before anything had started.
        fs::remove(home_.data_dir() / "self-update.log");
        fs::remove(dir_ / "kestro.args");
        fs::remove(dir_ / "imagej.args");
        std::int64_t before = platform::unix_seconds_now();
        EXPECT_EQ(run(ended_process_id(), c.relaunch), 1);
        std::int64_t after = platform::unix_seconds_now();

        EXPECT_TRUE(wait_for_file(dir_ / c.started));
        if (std::string(c.started) == "kestro.args") {
            EXPECT_EQ(read_lines(dir_ / c.started), std::vector<std::string>{"--display-mode=ordune"});
        }
        expect_failed_settings(before, after);
        auto log = log_messages();
        ASSERT_EQ(log.size(), 3u);
        // Only the beginning is compared, because the rest is the reason for the failed copy,
        // whose wording depends on the system.
        EXPECT_TRUE(log[1].starts_with(
            fmt::format("child: apply failed: Failed to copy {} to {}: ", staged_.string(), temporary_copy().string())))
            << log[1];
        EXPECT_EQ(log[2], "child: fallback launched the installed snapshot");
    }
    EXPECT_EQ(read_file(target_), "#!/bin/sh\necho old\n");
}

TEST_F(ChildSide, FallbackWithoutAnInstallationOnlyLogs) {
    fs::remove(staged_);
    // With the instance gone the fallback has nothing to start. It logs the path it looked for,
    // that of the kestro program because no mode was given.
    fs::remove_all(instance_);
    EXPECT_EQ(run(ended_process_id()), 1);
    auto log = log_messages();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2], fmt::format("child: fallback launch failed: Executable not found: {}",
                                  (instance_ / "kestro-windows-x64-gui.exe").string()));
}

TEST_F(ChildSide, SettingsThatCannotBeSavedTurnTheSwapIntoAFailure) {
    // A folder where the file should be: it reads as the defaults and cannot be replaced.
    fs::remove(settings_);
    fs::create_directories(settings_ / "in-the-way");
    EXPECT_EQ(run(ended_process_id(), {"--mode", "kestro"}), 1);
    // The settings are saved after the swap, so the new program is already in place when the save
    // fails. The status is still 1, and the installed application starts instead of the new
    // launcher.
    EXPECT_EQ(read_file(target_), read_file(staged_));
    EXPECT_TRUE(wait_for_file(dir_ / "kestro.args"));
    EXPECT_FALSE(fs::exists(relaunched_));
    auto log = log_messages();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[1].starts_with(
        fmt::format("child: apply failed: Failed to save pending-update flag to {}: ", settings_.string())))
        << log[1];
    EXPECT_EQ(log[2], "child: fallback launched the installed snapshot");
}

TEST_F(ChildSide, RelaunchThatFailsFallsBackWithTheSettingsCleared) {
    // Swapped in fine, but not a program the system can start.
    write_file(staged_, "not a program");
    EXPECT_EQ(run(ended_process_id()), 1);
    EXPECT_EQ(read_file(target_), "not a program");
    // The settings are cleared before the relaunch, so a relaunch that fails leaves neither a
    // pending update nor a cooldown, although the status is 1.
    state::Config saved = state::load_config(settings_);
    EXPECT_FALSE(saved.pending_launcher_update);
    EXPECT_FALSE(saved.launcher_update_retry_after);
    EXPECT_TRUE(wait_for_file(dir_ / "kestro.args"));
    auto log = log_messages();
    // One line more than in the other fallback tests, because the applied update is logged before
    // the relaunch fails.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], "child: applied update to " + target_.string());
    EXPECT_TRUE(log[2].starts_with(fmt::format("child: relaunch failed: Failed to relaunch {}: ", target_.string())))
        << log[2];
    EXPECT_EQ(log[3], "child: fallback launched the installed snapshot");
}

}  // namespace
}  // namespace kestro::test
