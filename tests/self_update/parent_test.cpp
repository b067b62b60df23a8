// The parent side: when an attempt is made, how each failure is reported, and the hand-over.
#include "self_update/parent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "self_update_fixtures.hpp"
#include "state/config.hpp"
#include "state/context.hpp"

namespace kestro::test {
namespace {

using domain::LauncherUpdateFailed;
using domain::UpdatingLauncher;
using self_update::ParentOptions;

// A release service on loopback, a launcher target in its own folder and a
// shared temporary directory of our own.
class ParentSide : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, because 2.2.1 counts as newer and
        // 2.1.9 as older only against a 2.2.0 build.
        ASSERT_STREQ(domain::LAUNCHER_VERSION, "2.2.0") << "these cases assume the 2.2.0 build";
        fs::create_directories(shared_tmp_);
        write_file(target_, "old launcher");
        // Both handlers read artifact_ and digest_ when a request arrives, so a test may set or
        // replace them after SetUp and between two runs.
        server_.server().Get("/launcher.zip", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(artifact_, "application/zip");
        });
        server_.server().Get("/launcher.zip.sha256", [this](const httplib::Request&, httplib::Response& res) {
            if (digest_) {
                res.set_content(*digest_, "text/plain");
            } else {
                res.status = 404;
            }
        });
        server_.start();
    }

    // The digest is offered by URL alone; the inline sha256 stays empty unless a test fills it in.
    domain::ApiDownload launcher_download() const {
        return {self_update::LAUNCHER_DOWNLOAD_NAME, server_.url("/launcher.zip"), "windows", std::nullopt,
                server_.url("/launcher.zip.sha256")};
    }

    // The launcher's entry is the second one, and the tests change it as downloads[1], so the
    // order here matters. The application version 1.4.0 is separate from launcherVersion, which is
    // what the update decision compares.
    domain::ReleaseData release_with(std::optional<std::string> launcher_version) const {
        domain::ReleaseData r;
        r.version = "1.4.0";
        r.downloads = {{"Kestro (Windows)", server_.url("/Kestro-Win64.zip"), "windows", std::nullopt, std::nullopt},
                       launcher_download()};
        r.launcherVersion = std::move(launcher_version);
        return r;
    }

    // A staged executable that records its command line and ends with `exit_line`.
    void publish_child(const std::string& exit_line) {
        // The arguments are recorded before exit_line runs, so they are on disk even when that
        // line ends the script with an error or a signal.
        std::string script = "#!/bin/sh\n" + record_args_to(child_args_) + "\n" + exit_line + "\n";
        artifact_ = make_zip({{self_update::LAUNCHER_EXECUTABLE, script}});
        // The digest covers the zip, not the script inside it. A test that wants another answer
        // from the checksum URL must change digest_ after this call.
        digest_ = sha256_hex(artifact_);
    }

    // Runs the parent side in the test process and returns its messages without the progress ones.
    // The messages are drained once start_launcher_update has returned, so the result is complete
    // for that call.
    std::vector<WorkerMessage> run(const domain::ReleaseData& release, const state::Config& config = {},
                                   messages::CancelFlag cancel = messages::make_cancel_flag(),
                                   const std::function<void(ParentOptions&)>& adjust = {}) {
        ParentOptions options;
        options.target = target_;
        options.relaunch_args = relaunch_args_;
        // A child that ends within these 400 ms is judged by its exit status; one that outlives
        // them counts as started. "exit 1" falls in the first group, "sleep 3" in the second.
        options.watch = std::chrono::milliseconds(400);
        // Recording the status instead of ending the process lets the test go on and check
        // whether, and with what, the launcher would have ended.
        options.exit = [this](int status) { exit_status_ = status; };
        // The adjustment comes after the defaults, so it can override each of them.
        if (adjust) adjust(options);
        self_update::start_launcher_update(context_, release, config,
                                           messages::TaskReporter(inbox_.sender, inbox_.repaint, cancel), options);
        return without_progress(inbox_.drain());
    }

    // The parent runs in this process, so the name carries the test's own process id: with id 4242
    // it ends in "-2.2.1-4242". The version is fixed, so the path fits runs with
    // release_with("2.2.1").
    fs::path staging_dir() const {
        return shared_tmp_ / fmt::format("kestro-launcher-update-2.2.1-{}", platform::current_process_id());
    }

    TempDataHome home_;
    TempDir dir_;
    // Members are initialised in the order of declaration, and the order matters here: shared_tmp_
    // needs dir_, TMPDIR needs shared_tmp_, and default_context() must run after TMPDIR is set for
    // staging to land in this folder.
    fs::path shared_tmp_ = dir_ / "shared-tmp";
    ScopedEnv tmpdir_{"TMPDIR", shared_tmp_.string()};
    state::Context context_ = state::default_context();
    fs::path target_ = dir_ / "app" / "kestro-launcher-win64.exe";
    fs::path child_args_ = dir_ / "child.args";
    // The argument with a space shows that it reaches the child as one argument and is not split.
    std::vector<std::string> relaunch_args_ = {"--mode", "imagej", "two words"};
    LoopbackServer server_;
    std::string artifact_;
    // While this is empty the checksum URL answers 404.
    std::optional<std::string> digest_;
    Inbox inbox_;
    // Empty means the exit callback was not called, which the tests keep apart from a call with
    // status 0.
    std::optional<int> exit_status_;
};

// One row of the decision table. A row that leaves out the last two fields expects no attempt and
// no log line.
struct DecisionCase {
    const char* name;
    std::optional<std::string> launcher_version = "2.2.1";
    // The loop calls this without checking it, and calling an empty std::function throws, so a row
    // without a change must pass the no_change lambda.
    std::function<void(domain::ReleaseData&, state::Config&, const fs::path& target)> change = {};
    bool attempted = false;
    bool cooldown_logged = false;
};

TEST_F(ParentSide, DecidesSilentlyWhetherAnUpdateIsAttempted) {
    // Read once, before the table is built. The clock can only have reached or passed this value
    // when the "ends now" row runs, while the row 600 seconds ahead leaves ten minutes for the
    // rows before it.
    std::int64_t now = platform::unix_seconds_now();
    auto no_change = [](domain::ReleaseData&, state::Config&, const fs::path&) {};
    const std::vector<DecisionCase> cases = {
        {"equal version", "2.2.0", no_change, false},
        {"older version", "2.1.9", no_change, false},
        {"newer patch", "2.2.1", no_change, true},
        {"newer minor", "2.3.0", no_change, true},
        {"newer major", "3.0.0", no_change, true},
        {"leading plus", "+2.2.1", no_change, true},
        {"two parts", "2.2", no_change, false},
        {"four parts", "2.2.0.1", no_change, false},
        {"suffix", "2.2.1-beta", no_change, false},
        {"leading space", " 2.2.1", no_change, false},
        {"empty middle part", "2..1", no_change, false},
        {"empty text", "", no_change, false},
        {"no launcher version", std::nullopt, no_change, false},
        {"label in another letter case", "2.2.1",
         [](domain::ReleaseData& r, state::Config&, const fs::path&) {
             // The label is compared exactly, so this entry does not count as the launcher's
             // download.
             r.downloads[1].name = "launcher (windows .zip)";
         }},
        {"no sha256Url", "2.2.1",
         [](domain::ReleaseData& r, state::Config&, const fs::path&) { r.downloads[1].sha256Url.reset(); }},
        {"first of two labelled downloads lacks sha256Url", "2.2.1",
         [](domain::ReleaseData& r, state::Config&, const fs::path&) {
             // The copy is taken before the reset and so keeps its checksum URL. No attempt is
             // expected all the same: the first entry with the label decides, and a later complete
             // one is no fallback.
             auto second = r.downloads[1];
             r.downloads[1].sha256Url.reset();
             r.downloads.push_back(second);
         }},
        {"cooldown ends now", "2.2.1",
         [now](domain::ReleaseData&, state::Config& c, const fs::path&) { c.launcher_update_retry_after = now; }, true},
        {"negative cooldown", "2.2.1",
         [](domain::ReleaseData&, state::Config& c, const fs::path&) { c.launcher_update_retry_after = -5; }, true},
        {"cooldown in the future", "2.2.1",
         [now](domain::ReleaseData&, state::Config& c, const fs::path&) { c.launcher_update_retry_after = now + 600; },
         false, true},
        {"application updates off and this version skipped", "2.2.1",
         [](domain::ReleaseData&, state::Config& c, const fs::path&) {
             // These settings concern the application. The launcher update goes ahead although its
             // own version, 2.2.1, is on the skipped list.
             c.auto_update = false;
             c.skipped_versions = {"2.2.1", "1.4.0"};
         },
         true},
        {"target missing", "2.2.1", [](domain::ReleaseData&, state::Config&, const fs::path& t) { fs::remove(t); }},
        {"target is a directory", "2.2.1",
         [](domain::ReleaseData&, state::Config&, const fs::path& t) {
             // The file has to go first, since a directory cannot be created under a name that a
             // file holds.
             fs::remove(t);
             fs::create_directory(t);
         }},
        {"target is a symbolic link", "2.2.1",
         [](domain::ReleaseData&, state::Config&, const fs::path& t) {
             // The link leads to a proper regular file, so a check that followed links would
             // accept it; the row passes only if the link itself is looked at.
             fs::rename(t, t.string() + ".real");
             fs::create_symlink(t.string() + ".real", t);
         }},
        // A directory where the write test puts its file makes the write fail, also for root.
        {"folder refuses the write test", "2.2.1",
         [](domain::ReleaseData&, state::Config&, const fs::path& t) {
             fs::create_directory(t.parent_path() /
                                  fmt::format("kestro-launcher-writetest-{}", platform::current_process_id()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows replace the target with links or directories and may write a log, so both folders
        // are rebuilt to keep one row from deciding the next.
        fs::remove_all(target_.parent_path());
        fs::remove_all(state::data_dir());
        write_file(target_, "old launcher");
        domain::ReleaseData release = release_with(c.launcher_version);
        // The archive answers 404, so an attempt shows itself by its two messages and goes no
        // further than the download. This is set before the row's change, so an entry copied there
        // has the same URL.
        release.downloads[1].url = server_.url("/missing.zip");
        state::Config config;
        c.change(release, config, target_);

        auto messages = run(release, config);

        if (c.attempted) {
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[0], WorkerMessage(UpdatingLauncher{*c.launcher_version}));
            EXPECT_EQ(messages[1], WorkerMessage(LauncherUpdateFailed{fmt::format(
                                       "Launcher update failed: Download from {} returned HTTP 404 Not Found",
                                       server_.url("/missing.zip"))}));
        } else {
            EXPECT_TRUE(messages.empty());
        }
        EXPECT_TRUE(staging_dirs_in(shared_tmp_).empty());
        // The cooldown is the one refusal in this table that leaves a log line. The other rows,
        // including those whose download fails, must not even create the log file.
        if (c.cooldown_logged) {
            EXPECT_EQ(log_messages(), std::vector<std::string>{"parent: self-update skipped (retry cooldown)"});
        } else {
            EXPECT_FALSE(fs::exists(state::data_dir() / "self-update.log"));
        }
        EXPECT_FALSE(exit_status_);
    }
}

TEST_F(ParentSide, ReadOnlyFolderStopsWithoutTrace) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder modes; covered by the write-test case";
    ::chmod(target_.parent_path().c_str(), 0555);
    // The run alone happens while the folder is read-only. The mode is restored before the checks,
    // so a failing one cannot leave behind a folder that resists removal.
    auto messages = run(release_with("2.2.1"));
    ::chmod(target_.parent_path().c_str(), 0755);
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(staging_dirs_in(shared_tmp_).empty());
    EXPECT_FALSE(fs::exists(state::data_dir() / "self-update.log"));
}

TEST_F(ParentSide, ReportsEveryStagingFailureWithThePrefixAndLeavesNoStagingDirectory) {
    // The setup returns the cancel flag so that a case can hand in one already raised. The
    // expected text is built by a function because it may need the server's URL, and it is
    // compared as a prefix because the zip reader's own error text may follow.
    struct Case {
        const char* name;
        std::function<messages::CancelFlag()> setup;
        std::function<std::string()> expected_prefix;
    };
    const std::string good_zip = make_zip({{self_update::LAUNCHER_EXECUTABLE, "#!/bin/sh\nexit 0\n"}});
    const std::vector<Case> cases = {
        {"checksum answers 404",
         [&] {
             artifact_ = good_zip;
             // Without a digest the checksum route answers 404, although the archive itself could
             // be served.
             digest_.reset();
             return messages::make_cancel_flag();
         },
         [&] {
             return fmt::format("Launcher update failed: Checksum URL {} returned HTTP 404 Not Found",
                                server_.url("/launcher.zip.sha256"));
         }},
        {"digest mismatch",
         [&] {
             artifact_ = good_zip;
             // The form is that of a SHA-256 digest, 64 hexadecimal digits, so it gets as far as
             // the comparison. The expected message shows it in lower case and without the line
             // break, as the published text is normalised first.
             digest_ = std::string(64, 'A') + "\n";
             return messages::make_cancel_flag();
         },
         [&] {
             return fmt::format("Launcher update failed: checksum mismatch: expected {}, got {}", std::string(64, 'a'),
                                sha256_hex(good_zip));
         }},
        {"corrupt artifact with a matching digest",
         [&] {
             artifact_ = "this is not a zip archive at all";
             // The digest has to match, or the run would stop at the checksum and never reach the
             // unpacking that this case is about.
             digest_ = sha256_hex(artifact_);
             return messages::make_cancel_flag();
         },
         [&] { return std::string("Launcher update failed: Failed to read zip archive: "); }},
        {"download cancelled",
         [&] {
             artifact_ = good_zip;
             digest_ = sha256_hex(good_zip);
             auto flag = messages::make_cancel_flag();
             // The flag is up before the run starts, yet the first message is still expected: the
             // update is announced before the download notices the cancellation.
             flag->store(true);
             return flag;
         },
         [&] { return std::string("Launcher update failed: Download cancelled"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cancel = c.setup();
        auto messages = run(release_with("2.2.1"), {}, cancel);
        // The size check is fatal because messages[1] is read below.
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], WorkerMessage(UpdatingLauncher{"2.2.1"}));
        const auto* failed = std::get_if<LauncherUpdateFailed>(&messages[1]);
        ASSERT_NE(failed, nullptr);
        EXPECT_TRUE(failed->message.starts_with(c.expected_prefix())) << failed->message;
        EXPECT_TRUE(staging_dirs_in(shared_tmp_).empty());
        // A pending record would point at a staged file that is gone, so none may be in the
        // settings after these failures.
        EXPECT_FALSE(state::load_config(state::settings_path(state::data_dir())).pending_launcher_update);
        EXPECT_FALSE(exit_status_);
    }
}

TEST_F(ParentSide, StagingDirectoryThatCannotBeCreatedIsReported) {
    // A regular file where the temporary directory should be: no folder can be made in it.
    write_file(dir_ / "not-a-dir", "x");
    // This replaces the folder taken from TMPDIR. Creating a directory below a regular file fails
    // for root as well, so the case needs no skip.
    context_.temp_dir = dir_ / "not-a-dir";
    auto messages = run(release_with("2.2.1"));
    ASSERT_EQ(messages.size(), 2u);
    const auto* failed = std::get_if<LauncherUpdateFailed>(&messages[1]);
    ASSERT_NE(failed, nullptr);
    std::string staging =
        (dir_ / "not-a-dir" / fmt::format("kestro-launcher-update-2.2.1-{}", platform::current_process_id())).string();
    // The system's own error text follows the colon and differs between platforms, so the
    // comparison stops there.
    EXPECT_TRUE(failed->message.starts_with(
        fmt::format("Launcher update failed: Failed to create staging directory {}: ", staging)))
        << failed->message;
}

TEST_F(ParentSide, AWindowThatNeverCameUpStagesAndStartsNothing) {
    // The check may begin while the window is being made; this one failed to open.
    struct NeverShown final : messages::RepaintHandle {
        void request_repaint() override {}
        void request_repaint_after(std::chrono::milliseconds) override {}
        // False means the window will not appear. The parent has to ask before its first message,
        // as the test expects no message at all, not even the announcement.
        bool wait_until_shown() override { return false; }
    };
    // The archive is complete and its child would run, so the missing argument file comes from the
    // refusal and not from a broken download.
    publish_child("exit 0");
    inbox_.repaint = std::make_shared<NeverShown>();
    auto messages = run(release_with("2.2.1"));

    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(fs::exists(staging_dir()));
    EXPECT_FALSE(fs::exists(child_args_)) << "no child was started";
    EXPECT_FALSE(exit_status_);
    // A note left here would make the next start take this for a failed update and set the
    // cooldown.
    EXPECT_FALSE(fs::exists(state::data_dir() / "launcher-update-attempt"));
    EXPECT_EQ(read_file(target_), "old launcher");
}

TEST_F(ParentSide, StagesInTheGivenTemporaryFolderAndJudgesLeftoversByTheGivenClock) {
    publish_child("exit 0");
    const fs::path temp = dir_ / "context-tmp";
    // Made a moment ago, so stale only by a clock two days ahead.
    const fs::path leftover = temp / "kestro-launcher-update-2.2.0-7";
    // This also creates the temporary folder itself, which differs from the one TMPDIR names.
    fs::create_directories(leftover);
    context_.temp_dir = temp;
    // By the real clock the leftover is seconds old and would be kept. Its removal shows that its
    // age is measured with the context's clock.
    context_.utc_now = [] { return std::chrono::system_clock::now() + std::chrono::hours(48); };
    auto messages = run(release_with("2.2.1"));

    EXPECT_EQ(messages, std::vector<WorkerMessage>{UpdatingLauncher{"2.2.1"}});
    // The child is a process of its own and may write its arguments after run() has returned, so
    // the test waits for the file.
    ASSERT_TRUE(wait_for_file(child_args_));
    const auto args = read_lines(child_args_);
    const auto staging = std::find(args.begin(), args.end(), "--staging");
    ASSERT_NE(staging, args.end());
    // The staging path is taken from the child's own command line, which shows both where the
    // files went and what the child was told.
    EXPECT_EQ(fs::path(*std::next(staging)).parent_path(), temp);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(staging_dir())) << "nothing staged in the environment's temporary folder";
}

TEST_F(ParentSide, HandsOverToTheChildWithTheExactCommandLineAndEndsWithZero) {
    publish_child("exit 0");
    // The digest as some services publish it: upper case with a line break.
    digest_ = text_upper(*digest_) + "\r\n";
    state::Config config;
    // No settings have been saved at this point, so finding 1.3.0 in the file later shows that the
    // record was saved together with the config handed to the worker.
    config.installed_version = "1.3.0";

    auto messages = run(release_with("2.2.1"), config);

    EXPECT_EQ(messages, std::vector<WorkerMessage>{UpdatingLauncher{"2.2.1"}});
    // An empty optional never equals 0, so this checks that the exit callback was called as well
    // as its status.
    EXPECT_EQ(exit_status_, 0);
    ASSERT_TRUE(wait_for_file(child_args_));
    std::vector<std::string> expected = {"--self-update",
                                         "--target",
                                         target_.string(),
                                         "--staging",
                                         staging_dir().string(),
                                         "--parent",
                                         std::to_string(platform::current_process_id()),
                                         "--relaunch"};
    // The relaunch arguments come last and unchanged, so a value such as "--mode" after
    // "--relaunch" belongs to the restarted launcher and not to the updater.
    expected.insert(expected.end(), relaunch_args_.begin(), relaunch_args_.end());
    EXPECT_EQ(read_lines(child_args_), expected);

    // The pending record went to the settings file, on top of the worker's own values.
    state::Config saved = state::load_config(state::settings_path(state::data_dir()));
    ASSERT_TRUE(saved.pending_launcher_update);
    EXPECT_EQ(saved.pending_launcher_update->version, "2.2.1");
    EXPECT_EQ(saved.pending_launcher_update->staged_path, staging_dir() / "extract" / "kestro-launcher-win64.exe");
    // This is the digest of the downloaded archive, although staged_path names the file extracted
    // from it. The start-up clean-up compares the two, so such a file does not match its record.
    EXPECT_EQ(saved.pending_launcher_update->sha256, sha256_hex(artifact_));
    EXPECT_EQ(saved.installed_version, "1.3.0");

    // Staged for the child: the artifact, its digest as published (trimmed) and the extraction.
    EXPECT_EQ(read_file(staging_dir() / "artifact.sha256"), text_upper(sha256_hex(artifact_)));
    struct stat st {};
    ASSERT_EQ(::stat(staging_dir().c_str(), &st), 0);
    // The temporary directory may be shared with other users, and mode 0700 keeps them from
    // reading or replacing the staged files. The mask drops the file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto log = log_messages();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("parent: handed the update to the --self-update child (pid ")) << log[0];
    // Cuts the process id out of the log line. For a line ending in " 4242)" the last space and
    // what follows are 6 characters; taking off the space and the closing bracket leaves the 4
    // digits.
    const std::string pid = log[0].substr(log[0].rfind(' ') + 1, log[0].size() - log[0].rfind(' ') - 2);
    EXPECT_EQ(read_file(state::data_dir() / "launcher-update-attempt"), "2.2.1\n" + pid)
        << "the next start checks it once the child has ended";
}

// The noted version is compared with the running 2.2.0. A higher one means that the update did not
// take effect; an equal or lower one, or text that is no version, sets no cooldown. The note is
// removed in each of these cases.
TEST(UpdateAttempt, AStartStillBelowTheHandedOverVersionSetsTheCooldownOnce) {
    struct Case {
        const char* noted;  // nullptr: no note
        bool slipped;
    };
    const std::vector<Case> cases = {
        {"2.2.1", true}, {"3.0.0", true}, {"2.2.0", false}, {"2.1.9", false}, {"garbage", false}, {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.noted ? c.noted : "no note");
        TempDataHome home;
        // No process id is given here, so there is no child to wait for and the note can be judged
        // at once.
        if (c.noted) self_update::record_update_attempt(home.data_dir(), c.noted);
        state::Config config;
        config.installed_version = "1.0.0";
        std::int64_t before = platform::unix_seconds_now();

        EXPECT_EQ(self_update::check_update_attempt(home.data_dir(), config), c.slipped);

        EXPECT_FALSE(fs::exists(home.data_dir() / "launcher-update-attempt")) << "read once";
        if (!c.slipped) {
            EXPECT_FALSE(config.launcher_update_retry_after);
            EXPECT_TRUE(log_messages().empty());
            continue;
        }
        ASSERT_TRUE(config.launcher_update_retry_after);
        // The cooldown lasts one hour. Clock readings from before and after the call bracket it,
        // so a second that passes in between does not fail the test.
        EXPECT_GE(*config.launcher_update_retry_after, before + 3600);
        EXPECT_LE(*config.launcher_update_retry_after, platform::unix_seconds_now() + 3600);
        state::Config saved = state::load_config(state::settings_path(state::data_dir()));
        // The cooldown must be on disk as well as in memory, or the next start would try again at
        // once.
        EXPECT_EQ(saved.launcher_update_retry_after, config.launcher_update_retry_after);
        EXPECT_EQ(saved.installed_version, "1.0.0");
        EXPECT_EQ(log_messages(),
                  std::vector<std::string>{fmt::format(
                      "parent: update to {} did not take effect (still 2.2.0); retry cooldown set", c.noted)});
        EXPECT_FALSE(self_update::check_update_attempt(home.data_dir(), config)) << "the note is gone";
    }
}

// A note that names its child is judged only once that child has ended: while it
// runs (waiting for the lock this launcher holds, say) it may still say how it went.
TEST(UpdateAttempt, ANoteWhoseChildStillRunsIsLeftForLater) {
    TempDataHome home;
    const fs::path note = home.data_dir() / "launcher-update-attempt";
    state::Config config;
    // The test's own process is certain to be running, so it stands for a child that is still at
    // work.
    self_update::record_update_attempt(home.data_dir(), "2.2.1", platform::current_process_id());
    EXPECT_FALSE(self_update::check_update_attempt(home.data_dir(), config));
    EXPECT_FALSE(config.launcher_update_retry_after);
    EXPECT_TRUE(fs::exists(note));

    // The new note replaces the one left in place. It names the same version, so the ended process
    // is the sole difference between the two outcomes.
    self_update::record_update_attempt(home.data_dir(), "2.2.1", ended_process_id());
    EXPECT_TRUE(self_update::check_update_attempt(home.data_dir(), config)) << "a child that died said nothing";
    EXPECT_TRUE(config.launcher_update_retry_after);
    EXPECT_FALSE(fs::exists(note));
}

// A signed answer's own digest is the only one the launcher goes by: the
// sha256Url's (here a wrong one) is not even fetched.
TEST_F(ParentSide, SignedAnswerIsVerifiedAgainstItsInlineDigestOnly) {
    publish_child("exit 0");
    const std::string good = *digest_;
    const std::string wrong = sha256_hex("another launcher");
    // The checksum URL now serves a wrong digest. If the parent went by it, the matching case
    // would fail with a mismatch.
    digest_ = wrong;
    struct Case {
        const char* name;
        // An empty value must lead to a refusal, not to a fallback on the checksum URL.
        std::optional<std::string> inline_digest;
        std::vector<WorkerMessage> messages;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"matching", good, {UpdatingLauncher{"2.2.1"}}, {}},
        {"mismatch",
         wrong,
         {UpdatingLauncher{"2.2.1"},
          LauncherUpdateFailed{
              fmt::format("Launcher update failed: checksum mismatch: expected {}, got {}", wrong, good)}},
         {}},
        {"none",
         std::nullopt,
         {},
         {"parent: self-update refused (the signed answer gives no sha256 for the launcher)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state::data_dir());
        exit_status_.reset();
        domain::ReleaseData release = release_with("2.2.1");
        // Setting this field is what makes the release a signed answer; the other tests leave it
        // empty.
        release.trusted = domain::TrustedAnswer{3, "2099-01-01T00:00:00Z"};
        release.downloads[1].sha256 = c.inline_digest;

        EXPECT_EQ(run(release), c.messages);
        // An empty optional compares unequal to the digest, so the case without one counts as not
        // handed over.
        bool handed_over = c.inline_digest == good;
        EXPECT_EQ(exit_status_.has_value(), handed_over);
        if (handed_over) {
            // The child gets the inline digest to check against, not the wrong one that the server
            // offers.
            EXPECT_EQ(read_file(staging_dir() / "artifact.sha256"), good);
        }
        // The matching case logs its hand-over with a process id that is not known in advance, so
        // lines are compared where a row lists them.
        if (!c.log.empty()) {
            EXPECT_EQ(log_messages(), c.log);
        }
    }
}

TEST_F(ParentSide, ChildStillRunningAtTheDeadlineEndsTheLauncherWithZero) {
    // Three seconds is well beyond the 400 ms watch. A child still running by then is taken as a
    // successful start, and the launcher ends to make way for it.
    publish_child("sleep 3");
    auto messages = run(release_with("2.2.1"));
    EXPECT_EQ(messages, std::vector<WorkerMessage>{UpdatingLauncher{"2.2.1"}});
    EXPECT_EQ(exit_status_, 0);
}

TEST_F(ParentSide, ChildThatFailsEarlyIsReportedWithoutPrefixAndTheCheckGoesOn) {
    struct Case {
        const char* exit_line;
        const char* status;
    };
    // In the second case the shell kills itself, so the process ends by a signal and has no exit
    // code to report.
    for (const Case& c : {Case{"exit 1", "exit code: 1"}, Case{"kill -9 $$", "signal 9 (Killed)"}}) {
        SCOPED_TRACE(c.exit_line);
        // The previous case's log is removed, so the count of two lines below covers this case
        // alone.
        fs::remove_all(state::data_dir());
        exit_status_.reset();
        publish_child(c.exit_line);
        auto messages = run(release_with("2.2.1"));
        std::string report = fmt::format(
            "Launcher update exited before completing ({}). Kestro will start anyway; the update is retried on the "
            "next launch.",
            c.status);
        EXPECT_EQ(messages, (std::vector<WorkerMessage>{UpdatingLauncher{"2.2.1"}, LauncherUpdateFailed{report}}));
        EXPECT_FALSE(exit_status_);
        EXPECT_FALSE(fs::exists(staging_dir())) << "an attempt that did not hand over leaves no staging folder";
        // The failure has been reported already. Without a note the next start sets no cooldown,
        // which fits the promise of a retry on the next launch.
        EXPECT_FALSE(fs::exists(state::data_dir() / "launcher-update-attempt"));
        auto log = log_messages();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1], fmt::format("parent: --self-update child exited early: {}", c.status));
    }
}

TEST_F(ParentSide, ChildThatCannotStartIsReportedWithoutPrefix) {
    // The archive lacks the executable: extraction succeeds, the start does not.
    artifact_ = make_zip({{"README.txt", "nothing to run"}});
    // The digest matches and the zip is valid, so every step before the start succeeds.
    digest_ = sha256_hex(artifact_);
    auto messages = run(release_with("2.2.1"));
    ASSERT_EQ(messages.size(), 2u);
    const auto* failed = std::get_if<LauncherUpdateFailed>(&messages[1]);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->message.starts_with("Failed to start launcher update: ")) << failed->message;
    // The text after the prefix is the system's own error. It is cut out so that the log can be
    // compared word for word without knowing it.
    std::string error = failed->message.substr(std::string("Failed to start launcher update: ").size());
    EXPECT_EQ(log_messages(), std::vector<std::string>{"parent: failed to spawn the --self-update child: " + error});
    EXPECT_FALSE(fs::exists(staging_dir()));
    EXPECT_FALSE(fs::exists(state::data_dir() / "launcher-update-attempt"));
    EXPECT_FALSE(exit_status_);
}

TEST(ExitStatusText, ShowsDecimalHexadecimalAndSignals) {
    using platform::ExitInfo;
    EXPECT_EQ(self_update::format_exit_status(ExitInfo{1, std::nullopt}), "exit code: 1");
    // The largest value that fits a signed 32-bit integer is still shown in decimal. The next one
    // has the top bit set and appears in hexadecimal, the usual way to write Windows status codes.
    EXPECT_EQ(self_update::format_exit_status(ExitInfo{0x7fffffffu, std::nullopt}), "exit code: 2147483647");
    EXPECT_EQ(self_update::format_exit_status(ExitInfo{0xC0000005u, std::nullopt}), "exit code: 0xc0000005");
    // When a signal is given it decides the text, and the exit code of 0 is not shown.
    EXPECT_EQ(self_update::format_exit_status(ExitInfo{0, 9}), "signal 9 (Killed)");
}

TEST(StagingDirectoryName, StaysInsideTheTemporaryDirectory) {
    fs::path temp = "/shared/tmp";
    // The version goes into the name as written: neither the plus sign nor the zero in "02" is
    // normalised away.
    EXPECT_EQ(self_update::staging_dir_for(temp, "+2.02.1", 42), temp / "kestro-launcher-update-+2.02.1-42");
    // Whatever passes is one plain name below the temporary directory.
    EXPECT_EQ(self_update::staging_dir_for(temp, "..", 42)->parent_path(), temp);
    // Slashes, backslashes, letters and line breaks yield no path at all, so a version text from
    // the server cannot lead out of the temporary directory.
    for (const char* version : {"2.2.1/../../../home", "2.2.1\\x", "a.b.c", "2.2.1\n"}) {
        SCOPED_TRACE(version);
        EXPECT_FALSE(self_update::staging_dir_for(temp, version, 42));
    }
}

TEST(StaleStagingDirectories, OnlyOldRealDirectoriesOtherThanTheCurrentOneAreRemoved) {
    TempDir temp;
    auto now = std::chrono::system_clock::now();
    auto make_dir = [&](const std::string& name, std::chrono::hours age) {
        fs::path p = temp / name;
        fs::create_directories(p / "extract");
        write_file(p / "artifact.zip", "x");
        // The time is set last, because creating entries inside a directory renews its
        // modification time and would make it look fresh.
        fs::last_write_time(p, fs::file_time_type::clock::from_sys(now - age));
        return p;
    };
    // With 23 hours kept and 25 removed, the age limit lies between the two. The current directory
    // is 48 hours old, so its name alone saves it.
    fs::path fresh = make_dir("kestro-launcher-update-2.2.1-10", std::chrono::hours(23));
    fs::path old = make_dir("kestro-launcher-update-2.2.1-11", std::chrono::hours(25));
    fs::path current = make_dir("kestro-launcher-update-2.2.1-12", std::chrono::hours(48));
    fs::path unrelated = make_dir("other-update-2.2.1-13", std::chrono::hours(48));
    fs::path file = temp / "kestro-launcher-update-file";
    write_file(file, "x");
    fs::last_write_time(file, fs::file_time_type::clock::from_sys(now - std::chrono::hours(48)));
    // A link to an old directory is not followed and not removed.
    fs::path linked = make_dir("elsewhere", std::chrono::hours(48));
    fs::create_directory_symlink(linked, temp / "kestro-launcher-update-link");

    // The same reading of the clock set the ages above, so the time the set-up takes does not
    // shift them.
    self_update::remove_stale_staging_dirs(temp.path(), current, now);

    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(current / "artifact.zip"));
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::is_symlink(temp / "kestro-launcher-update-link"));
    EXPECT_TRUE(fs::exists(linked / "artifact.zip"));
}

}  // namespace
}  // namespace kestro::test
