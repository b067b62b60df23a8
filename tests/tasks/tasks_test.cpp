// The check task's decisions against a loopback release service and real data
// directories, the launcher-step guard, and the tasks' own threads.
#include "tasks/tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "messages/cancel_flag.hpp"
#include "messages/post_message.hpp"
#include "messages/task_reporter.hpp"
#include "state/config.hpp"
#include "state/paths.hpp"
#include "state/rollout_draw.hpp"
#include "support/test_support.hpp"

namespace kestro::tasks {
namespace {

namespace msg = messages;
using domain::ReleaseData;
using namespace std::chrono_literals;

// Runs the check and install tasks and compares the messages they post. The CheckTask fixture
// points the data directory at a temporary folder and serves one release from a loopback server,
// whose answer is shaped by the fields version, extra_data and status. A test sets those fields,
// creates an instance folder or leaves it out, then calls run(), which hands the task a reporter
// and collects messages until the channel disconnects. Whether an instance exists decides between
// offering a release and installing it at once, so make_instance() has to come before run() where
// an offer is expected.
struct CountingRepaint : msg::RepaintHandle {
    // Atomic because a spawned task asks for repaints from its own thread.
    std::atomic<int> requests{0};
    void request_repaint() override { ++requests; }
    void request_repaint_after(std::chrono::milliseconds) override { ++requests; }
};

// Every message until the task has let go of its sender.
std::vector<domain::WorkerMessage> receive_all(msg::MessageReceiver& rx) {
    std::vector<domain::WorkerMessage> out;
    domain::WorkerMessage m;
    const bool finished = test::wait_until(
        [&] {
            // Takes everything queued before sleeping again. Disconnected ends the wait; an empty
            // queue returns false, so the polling goes on.
            for (;;) {
                auto status = rx.try_receive(m);
                if (status == msg::RecvStatus::Disconnected) return true;
                if (status != msg::RecvStatus::Message) return false;
                out.push_back(std::move(m));
            }
        },
        20s, 1ms);
    if (!finished) ADD_FAILURE() << "the task did not finish";
    return out;
}

class CheckTask : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler reads the fixture's fields when a request arrives, so a test can change them
        // between runs without a new server. The download's URL is also built then, since the port
        // is not known until start() has bound it.
        service.server().Get("/api/channels/ordune/latest", [this](const httplib::Request&, httplib::Response& res) {
            if (status != 200) {
                res.status = status;
                return;
            }
            res.set_content(R"({"id": "r1", "data": {)" + extra_data + R"("version": ")" + version +
                                R"(", "release-date": "2026-03-01", "summary": "s", "downloads": [)"
                                R"({"name": "App", "os": "windows", "url": ")" +
                                service.url("/files/Kestro-Win64.zip") + R"("}]}})",
                            "application/json");
        });
        service.start();
    }

    // The release the handler's JSON should parse to. It uses the current `version`, so compare
    // before changing that field for the next case.
    ReleaseData expected_release() const {
        ReleaseData r;
        r.version = version;
        r.release_date = "2026-03-01";
        r.downloads.push_back({"App", service.url("/files/Kestro-Win64.zip"), "windows", std::nullopt, std::nullopt});
        return r;
    }

    // Runs the task on the calling thread. The reporter, and the sender moved into it, must be
    // gone when the call ends, or receive_all would wait out its limit and fail the test.
    std::vector<domain::WorkerMessage> run(state::Config config, std::optional<LauncherStep> step = std::nullopt) {
        auto [tx, rx] = msg::make_channel<domain::WorkerMessage>();
        if (step) {
            run_check_task(state::default_context(), std::move(config),
                           msg::TaskReporter(std::move(tx), repaint, cancel), *step);
        } else {
            // No step is passed here, so the task's own default applies.
            run_check_task(state::default_context(), std::move(config),
                           msg::TaskReporter(std::move(tx), repaint, cancel));
        }
        return receive_all(rx);
    }

    state::Config config_for(std::string base_url, std::optional<std::string> installed = std::nullopt,
                             std::vector<std::string> skipped = {}) {
        state::Config c;
        c.api_base_url = std::move(base_url);
        c.installed_version = std::move(installed);
        c.skipped_versions = std::move(skipped);
        return c;
    }

    // An instance folder with an empty "bin" is enough for the check to treat Kestro as installed;
    // no program file is needed.
    static void make_instance() { std::filesystem::create_directories(state::instance_dir(state::data_dir()) / "bin"); }

    // A port on which nothing listens any more.
    static std::string closed_port_url() {
        // Starting a server obtains a port that was free, and stopping it closes that port. The
        // port number outlives stop(), so url() still names it.
        test::LoopbackServer gone;
        gone.start();
        gone.stop();
        return gone.url();
    }

    // Declared first, so the environment is changed before the server's thread starts and restored
    // after that thread has been joined.
    test::TempDataHome home;
    std::string version = "2.0";  // what the service answers; read by its handler
    std::string extra_data;       // members put first into its "data", each with its comma
    int status = 200;
    // Declared after the fields its handler reads: members are destroyed in reverse order, so the
    // server thread ends while they still exist.
    test::LoopbackServer service;
    std::shared_ptr<CountingRepaint> repaint = std::make_shared<CountingRepaint>();
    msg::CancelFlag cancel = msg::make_cancel_flag();
};

// Versions are compared as text and not ordered: release "1.0" is offered over an installed "2.0",
// and "2.0 " with a trailing space differs from "2.0". When a skipped release has no recorded
// installed version, UpToDate carries the release's version instead.
TEST_F(CheckTask, DecidesByExactVersionTextAndTheSkipList) {
    struct Case {
        const char* name;
        std::string release_version;
        std::optional<std::string> installed;
        std::vector<std::string> skipped;
        bool offered;         // UpdateAvailable, else UpToDate
        std::string payload;  // the installed text of the offer, or the version of UpToDate
    };
    const Case cases[] = {
        {"equal", "2.0", "2.0", {}, false, "2.0"},
        {"skipped, installed version recorded", "2.0", "1.0", {"1.5", "2.0"}, false, "1.0"},
        {"skipped, no installed version", "2.0", std::nullopt, {"2.0"}, false, "2.0"},
        {"differs only by letter case", "2.0-rc1", "2.0-RC1", {}, true, "2.0-RC1"},
        {"differs only by a trailing space", "2.0", "2.0 ", {}, true, "2.0 "},
        {"skip list compares exactly too", "2.0", "1.0", {"2.0 ", "2.O"}, true, "1.0"},
        {"no installed version, same build", "2.0", std::nullopt, {}, true, ""},
        {"older release is still offered", "1.0", "2.0", {}, true, "2.0"},
    };
    // Without an instance the task would install the release and not reach the decision tested
    // here.
    make_instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        version = c.release_version;
        const auto partial = state::downloads_dir(state::data_dir()) / ("KestroLauncher-" + c.release_version + ".zip");
        // Planted anew for each case, so that its absence afterwards shows that this run removed
        // it.
        test::write_file(partial, "half an archive");
        auto got = run(config_for(service.url(), c.installed, c.skipped));
        std::vector<domain::WorkerMessage> want{domain::Checking{}};
        if (c.offered) {
            want.push_back(domain::UpdateAvailable{expected_release(), c.payload});
        } else {
            want.push_back(domain::UpToDate{c.payload});
        }
        EXPECT_EQ(got, want);
        const bool skipped = std::find(c.skipped.begin(), c.skipped.end(), c.release_version) != c.skipped.end();
        EXPECT_EQ(std::filesystem::exists(partial), !skipped) << "a skipped release keeps no partial download";
    }
    // The counter runs on over the whole loop. Each case posts two messages, Checking and the
    // decision, so 8 cases give at least 16 requests.
    EXPECT_GE(repaint->requests, 2 * static_cast<int>(std::size(cases))) << "every message wakes the window";
}

// A share in percent is compared with a draw counted in hundredths of a percent: 25 covers the
// draws 0 to 2499, so 2499 is offered the release and 2500 is not. A share of 100 covers even
// 9999, and a share that is not a number counts as not offered, even for draw 0.
TEST_F(CheckTask, AStagedRolloutIsOfferedOnlyWithinItsShareAndTheDrawIsKept) {
    make_instance();
    const auto draw_file = state::rollout_draw_path(state::default_context().data_dir);
    struct Case {
        const char* name;
        const char* rollout;  // the answer's "rollout" member, or none
        const char* draw;     // the kept draw, or none
        bool offered;
    };
    const Case cases[] = {
        {"within the share", R"("rollout": 25, )", "2499\n", true},
        {"just past the share", R"("rollout": 25, )", "2500\n", false},
        {"everyone", R"("rollout": 100, )", "9999\n", true},
        {"an unreadable share holds it back", R"("rollout": "all", )", "0\n", false},
        {"no rollout: no draw needed", "", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the draw of the case before, which would otherwise decide this one.
        std::filesystem::remove(draw_file);
        if (c.draw) test::write_file(draw_file, c.draw);
        extra_data = c.rollout;
        auto got = run(config_for(service.url(), "1.0"));
        ASSERT_EQ(got.size(), 2u);
        if (c.offered) {
            EXPECT_TRUE(std::holds_alternative<domain::UpdateAvailable>(got[1]));
        } else {
            EXPECT_EQ(got[1], domain::WorkerMessage(domain::UpToDate{"1.0"}));
        }
        // A planted draw must survive the run, and without a rollout the check must not create the
        // file.
        EXPECT_EQ(std::filesystem::exists(draw_file), c.draw != nullptr);
    }

    // The first check with a rollout draws a number and keeps it; a damaged file is drawn anew.
    for (const char* before : {static_cast<const char*>(nullptr), "not a number\n", "10000\n"}) {
        SCOPED_TRACE(before ? before : "no file");
        std::filesystem::remove(draw_file);
        if (before) test::write_file(draw_file, before);
        extra_data = R"("rollout": 50, )";
        (void)run(config_for(service.url(), "1.0"));
        // The first run has to replace the missing or damaged draw with a valid one; the second
        // must then leave the file's text unchanged.
        std::string kept = test::read_file(draw_file);
        ASSERT_TRUE(kept.ends_with('\n')) << kept;
        EXPECT_LT(std::stoul(kept), state::ROLLOUT_DRAWS);
        (void)run(config_for(service.url(), "1.0"));
        EXPECT_EQ(test::read_file(draw_file), kept) << "kept, not drawn again";
    }
}

// No instance is made here. A share of 0 would hold back every draw, yet the second message is
// already Downloading. What follows depends on the download, for which this test registers no
// route, so later messages are not compared.
TEST_F(CheckTask, AStagedRolloutNeverHoldsBackTheFirstInstallation) {
    extra_data = R"("rollout": 0, )";
    auto got = run(config_for(service.url()));
    ASSERT_GE(got.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<domain::Downloading>(got[1])) << "installed at once, as without a rollout";
}

// Comparing the whole list also proves that no Error is posted. Offline carries the recorded
// version, or "unknown" when the settings hold none.
TEST_F(CheckTask, UnreachableServiceWithAnInstanceGoesOfflineSilently) {
    make_instance();
    const std::string unreachable = closed_port_url();
    EXPECT_EQ(run(config_for(unreachable, "1.0")),
              (std::vector<domain::WorkerMessage>{domain::Checking{}, domain::Offline{"1.0"}}));
    EXPECT_EQ(run(config_for(unreachable)),
              (std::vector<domain::WorkerMessage>{domain::Checking{}, domain::Offline{"unknown"}}));
}

// An answer with status 500 leads to the same result as no connection at all.
TEST_F(CheckTask, ServerErrorWithAnInstanceGoesOffline) {
    make_instance();
    status = 500;
    EXPECT_EQ(run(config_for(service.url(), "1.0")),
              (std::vector<domain::WorkerMessage>{domain::Checking{}, domain::Offline{"1.0"}}));
}

// The settings record version "1.0", but no instance folder exists. The folder decides, so the
// result is an Error and not Offline.
TEST_F(CheckTask, UnreachableServiceWithoutAnInstanceExplainsTheFailure) {
    const std::string unreachable = closed_port_url();
    auto got = run(config_for(unreachable, "1.0"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], domain::WorkerMessage(domain::Checking{}));
    auto* error = std::get_if<domain::Error>(&got[1]);
    ASSERT_TRUE(error);
    // The text between prefix and suffix is the cause of the failure, whose wording may vary; the
    // test asks just that it contains the requested URL.
    const std::string prefix = "Cannot connect to server (";
    const std::string suffix =
        "). No Kestro Ordune installation found.\n\nPlease check your internet connection and try again.";
    EXPECT_TRUE(error->message.starts_with(prefix)) << error->message;
    EXPECT_TRUE(error->message.ends_with(suffix)) << error->message;
    EXPECT_NE(error->message.find(unreachable + "/api/channels/ordune/latest"), std::string::npos)
        << "the cause names the request: " << error->message;
}

// The 404 ends the installation right after Downloading, so the test sees that it began without
// needing a real archive.
TEST_F(CheckTask, WithoutAnInstanceTheReleaseIsInstalledWithoutAsking) {
    service.server().Get("/files/Kestro-Win64.zip",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Neither the skip list nor switching automatic updates off stops a first installation.
    auto config = config_for(service.url(), std::nullopt, {"2.0"});
    config.auto_update = false;
    auto got = run(config);
    ASSERT_EQ(got.size(), 3u) << testing::PrintToString(got);
    EXPECT_EQ(got[0], domain::WorkerMessage(domain::Checking{}));
    EXPECT_EQ(got[1], domain::WorkerMessage(domain::Downloading{"2.0"}));
    auto* error = std::get_if<domain::Error>(&got[2]);
    ASSERT_TRUE(error) << testing::PrintToString(got[2]);
    EXPECT_TRUE(error->message.starts_with("Download failed: ")) << error->message;
    // A failed download must not leave behind anything that counts as an installation.
    EXPECT_FALSE(state::is_installed(state::data_dir()));
}

// The flag is set before the task starts. How many messages come before it is noticed is left
// open, so just the last one is compared.
TEST_F(CheckTask, TheFirstInstallationUsesTheTasksCancelFlag) {
    service.server().Get("/files/Kestro-Win64.zip", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1 << 20, 'x'), "application/zip");
    });
    cancel->store(true);
    auto got = run(config_for(service.url()));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), domain::WorkerMessage(domain::Cancelled{})) << testing::PrintToString(got);
    EXPECT_FALSE(state::is_installed(state::data_dir()));
}

// One fault is a std::exception and the other a plain int, which a handler for std::exception
// alone would let through. Both must give the same general text, without "boom", and the check
// must still reach its decision.
TEST_F(CheckTask, AFaultInTheLauncherStepIsReportedAndTheCheckGoesOn) {
    make_instance();
    const LauncherStep faults[] = {
        [](auto&&...) { throw std::runtime_error("boom"); },
        [](auto&&...) { throw 42; },
    };
    for (const auto& fault : faults) {
        EXPECT_EQ(run(config_for(service.url(), "2.0"), fault),
                  (std::vector<domain::WorkerMessage>{
                      domain::Checking{}, domain::LauncherUpdateFailed{"Launcher update failed: internal error"},
                      domain::UpToDate{"2.0"}}));
    }
}

// No instance exists when the check starts; the step itself creates one. Ending in UpToDate and
// not Downloading shows that the folder is looked at after the step has run.
TEST_F(CheckTask, TheLauncherStepGetsTheReleaseAndSettingsBeforeTheInstanceIsLookedAt) {
    auto config = config_for(service.url(), "2.0");
    std::optional<ReleaseData> seen_release;
    std::optional<state::Config> seen_config;
    LauncherStep step = [&](const ReleaseData& r, const state::Config& c, const msg::TaskReporter& reporter) {
        seen_release = r;
        seen_config = c;
        // Compares addresses: the step must see the very flag the test holds, or a cancel would
        // not reach it.
        EXPECT_EQ(&reporter.cancel_flag(), cancel.get());
        reporter.post(domain::UpdatingLauncher{"9.9.9"});
        make_instance();  // the step ran long enough for something to appear
    };
    auto got = run(config, step);
    EXPECT_EQ(got, (std::vector<domain::WorkerMessage>{domain::Checking{}, domain::UpdatingLauncher{"9.9.9"},
                                                       domain::UpToDate{"2.0"}}));
    // Both optionals are empty if the step was not called, so these comparisons also prove that it
    // ran.
    EXPECT_EQ(seen_release, expected_release());
    EXPECT_EQ(seen_config, config);
}

// The settings are changed right after the start and destroyed at the end of the block, while the
// task may still be running. UpToDate "2.0" shows that it worked from its own copy; the changed
// text would differ from the release and lead to an offer.
TEST_F(CheckTask, RunsOnItsOwnThreadWithItsOwnCopies) {
    make_instance();
    auto [tx, rx] = msg::make_channel<domain::WorkerMessage>();
    {
        auto config = config_for(service.url(), "2.0");
        spawn_check_task(state::default_context(), config, msg::TaskReporter(std::move(tx), repaint, cancel));
        config.installed_version = "changed after the start";
    }
    EXPECT_EQ(receive_all(rx), (std::vector<domain::WorkerMessage>{domain::Checking{}, domain::UpToDate{"2.0"}}));
}

// The one download is for macos, so the flow ends when it looks for a compatible download and the
// URL is not fetched. The single Error arriving through the channel shows that the spawned thread
// ran the flow and released its sender.
TEST(InstallTask, RunsTheInstallFlowOnItsOwnThread) {
    test::TempDataHome home;
    auto repaint = std::make_shared<CountingRepaint>();
    auto [tx, rx] = msg::make_channel<domain::WorkerMessage>();
    ReleaseData release;
    release.version = "2.0";
    release.downloads.push_back({"Mac", "http://127.0.0.1:1/Kestro-Mac.dmg", "macos", std::nullopt, std::nullopt});
    spawn_install_task(state::default_context(), release,
                       msg::TaskReporter(std::move(tx), repaint, msg::make_cancel_flag()));
    EXPECT_EQ(receive_all(rx),
              (std::vector<domain::WorkerMessage>{domain::Error{"No compatible download found for your platform"}}));
    EXPECT_GE(repaint->requests, 1);
}

}  // namespace
}  // namespace kestro::tasks
