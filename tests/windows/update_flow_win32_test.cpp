// The update flow on Windows, without a window: the check task and the install
// task driven as the window drives them (run, then drain the channel), against a
// release service on the Linux side over http and over https.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "crypto/sha256.hpp"
#include "install/launch.hpp"
#include "lane_programs.hpp"
#include "loopback_support.hpp"
#include "messages/cancel_flag.hpp"
#include "messages/post_message.hpp"
#include "messages/task_reporter.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "self_update/self_update.hpp"
#include "state/config.hpp"
#include "state/context.hpp"
#include "state/paths.hpp"
#include "support/files.hpp"
#include "support/waiting.hpp"
#include "support/zip_builder.hpp"
#include "tasks/tasks.hpp"

namespace kestro::release {
namespace {

namespace fs = std::filesystem;
namespace msg = messages;
using namespace std::chrono_literals;

// Google Test runs this SetUp once before the first test and TearDown once after the last, so the
// https variants of all the suites here share one installed certificate.
class TestCaInRootStore : public ::testing::Environment {
public:
    void SetUp() override { test::trust_test_ca(); }
    void TearDown() override { test::distrust_test_ca(); }
};
// Registered while the program's globals are initialised, before the tests start. Google Test
// takes ownership of the object, so nothing here deletes it; the variable exists only to make the
// call happen.
const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TestCaInRootStore);

// A TaskReporter wants something to wake after a message. Here the channel is read only once the
// task has returned, so there is nothing to wake.
struct NoRepaint : msg::RepaintHandle {
    void request_repaint() override {}
    void request_repaint_after(std::chrono::milliseconds) override {}
};

// One line per message, progress left out: what the window would have shown.
std::string summary(const domain::WorkerMessage& m) {
    // Each alternative of the message picks its branch at compile time, and nothing is returned
    // after the last one: a new message type needs a branch of its own here.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, domain::Checking>) return "Checking";
            if constexpr (std::is_same_v<T, domain::UpToDate>) return "UpToDate " + v.version;
            if constexpr (std::is_same_v<T, domain::Downloading>) return "Downloading " + v.version;
            // The empty text is the sign by which shown() drops a message. How many progress
            // messages a download sends is no part of what the tests compare, so their lists can
            // be exact.
            if constexpr (std::is_same_v<T, domain::Progress>) return "";
            if constexpr (std::is_same_v<T, domain::Extracting>) return "Extracting " + v.version;
            if constexpr (std::is_same_v<T, domain::Installed>) return "Installed " + v.version;
            if constexpr (std::is_same_v<T, domain::Offline>) return "Offline " + v.version;
            if constexpr (std::is_same_v<T, domain::Error>) return "Error " + v.message;
            if constexpr (std::is_same_v<T, domain::Cancelled>) return "Cancelled";
            if constexpr (std::is_same_v<T, domain::UpdatingLauncher>) return "UpdatingLauncher " + v.version;
            if constexpr (std::is_same_v<T, domain::LauncherUpdateFailed>) return "LauncherUpdateFailed " + v.message;
            if constexpr (std::is_same_v<T, domain::UpdateAvailable>) return "UpdateAvailable " + v.release.version;
        },
        m);
}

// The parameter is the scheme: true runs a test over https, false over http. Everything a test
// serves or requests goes through url(), so the bodies are the same for both.
class UpdateFlow : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::remove_tree(state::data_dir()));
        // The counter is static, so it keeps rising across tests and across the suite derived from
        // this one. Each test serves from a folder of its own, "r1p" for a first test over http or
        // "r1s" over https, and cannot be answered with files an earlier test left, which TearDown
        // does not remove.
        ++round_;
        folder_ = "r" + std::to_string(round_) + (GetParam() ? "s" : "p");
    }
    void TearDown() override { (void)platform::remove_tree(state::data_dir()); }

    // http://127.0.0.1 or https://localhost, as the test's parameter says.
    std::string url(std::string_view path) const { return GetParam() ? test::https_url(path) : test::http_url(path); }
    std::string file_url(std::string_view name) const { return url("/files/" + folder_ + "/" + std::string(name)); }
    // Used as the configured service address: the release answer is written under this folder at
    // api/channels/ordune/latest, so every test has its own release service on one shared server.
    std::string base_url() const { return url("/files/" + folder_); }

    void serve(std::string_view name, const std::string& content) const {
        test::write_file(test::served_files() / folder_ / platform::path_from_utf8(name), content);
    }
    // The release service's answer naming one download (and its mirror).
    void serve_release(const std::string& version, const std::string& download, const std::string& mirror = "") const {
        // The mirror key is left out altogether when no mirror is given, so the plain tests also
        // cover an answer without that key.
        std::string entry = R"({"name": "App", "os": "windows", "url": ")" + download + "\"";
        if (!mirror.empty()) entry += R"(, "mirrorUrl": ")" + mirror + "\"";
        entry += "}";
        serve("api/channels/ordune/latest",
              R"({"id": "r", "data": {"version": ")" + version + R"(", "downloads": [)" + entry + "]}}");
    }
    // The marker goes into every file's content and into one file's name, so a test can tell which
    // build is installed and whether files of another remain. The files sit under one top folder,
    // while the tests look for them directly in the instance folder: installing has to lift that
    // folder away.
    std::string build(const std::string& marker) const {
        return test::zip_of({{"KestroOrdune/kestro-windows-x64-gui.exe", "program " + marker},
                             {"KestroOrdune/ImageJ-win64.exe", "imagej " + marker},
                             {"KestroOrdune/jars/" + marker + ".txt", marker}});
    }

    // Runs the task to its end and drains the channel as the window's frames would.
    template <typename Task>
    std::vector<domain::WorkerMessage> run(Task task) {
        // The task runs on this thread and nothing is received until it returns, so the channel
        // must hold every message it sends. The loop then stops at the first answer that is not a
        // message, and the result keeps the order of sending.
        auto [tx, rx] = msg::make_channel<domain::WorkerMessage>();
        task(std::move(tx));
        std::vector<domain::WorkerMessage> got;
        domain::WorkerMessage m;
        while (rx.try_receive(m) == msg::RecvStatus::Message) got.push_back(std::move(m));
        return got;
    }
    std::vector<domain::WorkerMessage> check(state::Config config) {
        // Capturing by reference is enough because run() calls the task before it returns.
        return run([&](msg::MessageSender tx) {
            tasks::run_check_task(state::default_context(), config,
                                  msg::TaskReporter(std::move(tx), repaint_, cancel_));
        });
    }
    static std::vector<std::string> shown(const std::vector<domain::WorkerMessage>& got) {
        std::vector<std::string> out;
        for (const auto& m : got) {
            if (auto s = summary(m); !s.empty()) out.push_back(std::move(s));
        }
        return out;
    }
    // Without a version the configuration is that of a first installation, which the check carries
    // through by itself; with one, a newer release is only offered.
    state::Config config(std::optional<std::string> installed = std::nullopt) const {
        state::Config c;
        c.api_base_url = base_url();
        c.installed_version = std::move(installed);
        return c;
    }

    static inline int round_ = 0;
    std::string folder_;
    std::shared_ptr<NoRepaint> repaint_ = std::make_shared<NoRepaint>();
    msg::CancelFlag cancel_ = msg::make_cancel_flag();
};

TEST_P(UpdateFlow, FirstInstallationWithoutAsking) {
    serve("KestroOrdune-3.0-Win64.zip", build("three"));
    serve_release("3.0", file_url("KestroOrdune-3.0-Win64.zip"));
    auto got = check(config());
    EXPECT_EQ(shown(got), (std::vector<std::string>{"Checking", "Downloading 3.0", "Extracting 3.0", "Installed 3.0"}));
    // At least one message must show all bytes received. The test for more than zero keeps a
    // report of 0 of 0 from passing as a finished download.
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const auto& m) {
        auto* p = std::get_if<domain::Progress>(&m);
        return p != nullptr && p->downloaded > 0 && p->downloaded == p->total;
    })) << "the download reported its progress to the end";
    EXPECT_EQ(test::read_file(state::instance_dir(state::data_dir()) / "kestro-windows-x64-gui.exe"), "program three");
}

TEST_P(UpdateFlow, UpdateOverAnExistingBuildThroughTheMirror) {
    test::write_file(state::instance_dir(state::data_dir()) / "kestro-windows-x64-gui.exe", "program one");
    // The new build has no one.txt, so this file would survive if the new build were merely
    // unpacked over the old one.
    test::write_file(state::instance_dir(state::data_dir()) / "jars" / "one.txt", "one");
    serve("mirror/KestroOrdune-4.0-Win64.zip", build("four"));
    // Nothing is served under /missing, so the first address fails and only the mirror can supply
    // the build.
    serve_release("4.0", url("/missing/KestroOrdune-4.0-Win64.zip"), file_url("mirror/KestroOrdune-4.0-Win64.zip"));

    auto offered = check(config("1.0"));
    // The check stops at the offer and downloads nothing. The list is asserted rather than
    // expected because the std::get below throws if the last message is anything else.
    ASSERT_EQ(shown(offered), (std::vector<std::string>{"Checking", "UpdateAvailable 4.0"}));
    const domain::ReleaseData release = std::get<domain::UpdateAvailable>(offered.back()).release;

    // The release goes to the install task exactly as the offer carried it, as when the user
    // accepts it.
    auto installed = run([&](msg::MessageSender tx) {
        tasks::run_install_task(state::default_context(), release, msg::TaskReporter(std::move(tx), repaint_, cancel_));
    });
    EXPECT_EQ(shown(installed), (std::vector<std::string>{"Downloading 4.0", "Extracting 4.0", "Installed 4.0"}));
    EXPECT_EQ(test::read_file(state::instance_dir(state::data_dir()) / "kestro-windows-x64-gui.exe"), "program four");
    EXPECT_EQ(test::read_file(state::instance_dir(state::data_dir()) / "jars" / "four.txt"), "four");
    EXPECT_FALSE(fs::exists(state::instance_dir(state::data_dir()) / "jars" / "one.txt"))
        << "the old build is swapped out whole";
}

TEST_P(UpdateFlow, AnUpdateWhileImageJRunsIsRefusedBeforeItsDownload) {
    const fs::path imagej = state::instance_dir(state::data_dir()) / "ImageJ-win64.exe";
    // The helper stands in for both programs, because the test needs a real executable: Windows
    // keeps the file of a running program from being replaced.
    test::copy_helper(imagej);
    test::copy_helper(state::instance_dir(state::data_dir()) / "kestro-windows-x64-gui.exe");
    // The helper holds for three seconds, which has to outlast the install attempt below.
    auto running = platform::spawn_process(imagej, {"hold", "3000"});
    ASSERT_TRUE(running) << running.error();
    domain::ReleaseData release;
    release.version = "4.0";
    // Nothing is served there: a download would end in "Download failed".
    release.downloads = {{"App", file_url("KestroOrdune-4.0-Win64.zip"), "windows", std::nullopt, std::nullopt}};

    auto refused = run([&](msg::MessageSender tx) {
        tasks::run_install_task(state::default_context(), release, msg::TaskReporter(std::move(tx), repaint_, cancel_));
    });
    // This is the only message: no "Downloading 4.0" comes before it, so the running program was
    // noticed before any transfer began. The text names the very file that is in use.
    EXPECT_EQ(shown(refused),
              std::vector<std::string>{"Error Installation failed: Failed to rename current instance to backup: " +
                                       platform::path_text(imagej) +
                                       " is in use. Close Kestro Ordune and ImageJ first, then try again."});
    EXPECT_EQ(test::read_file(imagej), test::read_file(test::program_dir() / L"lane_helper.exe"))
        << "the old build stays";
    // Waited for before the test ends, since TearDown could not delete the program's file while it
    // still runs, and the next SetUp asserts that the folder can be removed.
    ASSERT_TRUE(test::wait_for(*running));
}

TEST_P(UpdateFlow, UnreachableServiceWithAndWithoutAnInstance) {
    state::Config unreachable;
    // Port 1 on the loopback address is expected to have no listener, so the connection fails
    // without needing any outside network.
    unreachable.api_base_url = "http://127.0.0.1:1";
    EXPECT_TRUE(shown(check(unreachable)).back().starts_with("Error Cannot connect to server (Failed to reach "));
    test::write_file(state::instance_dir(state::data_dir()) / "kestro-windows-x64-gui.exe", "program one");
    // With a program in the instance folder and a recorded version, the same failure becomes
    // "Offline 1.0" instead of an error: the user can still start what is installed.
    unreachable.installed_version = "1.0";
    EXPECT_EQ(shown(check(unreachable)), (std::vector<std::string>{"Checking", "Offline 1.0"}));
    // The same with the service answering 404 for its release.
    EXPECT_EQ(shown(check(config("1.0"))), (std::vector<std::string>{"Checking", "Offline 1.0"}));
}

// The generated suffix ends each test's name in "/http" or "/https", so a failure shows which
// scheme it belongs to.
INSTANTIATE_TEST_SUITE_P(OverHttpAndHttps, UpdateFlow, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// The launcher's own update, over https: a release that names a newer launcher.
class LauncherUpdate : public UpdateFlow {
protected:
    // The release names launcher 9.0.0, archived as the lane's real launcher, with `digest`
    // (the archive's own when empty) at its sha256Url.
    std::string serve_launcher(const std::string& digest = "") const {
        // The "new" launcher is the lane's own executable under the name the update looks for.
        // Only the release answer calls it 9.0.0; the bytes carry no such claim, so the tests
        // compare contents, not versions.
        const std::string archive = test::zip_of(
            {{self_update::LAUNCHER_EXECUTABLE, test::read_file(test::program_dir() / L"kestro-launcher.exe")}});
        crypto::Sha256 hash;
        hash.update(archive.data(), archive.size());
        serve("launcher.zip", archive);
        // The archive's own digest is served as hex with a newline after it, so the reader has to
        // cope with the line end. A digest passed in is served just as given.
        serve("launcher.zip.sha256", digest.empty() ? hash.hex() + "\n" : digest);
        // The application's version is 1.0, the same as the installed version the digest test
        // configures, so that the launcher is the only thing newer in this answer.
        serve("api/channels/ordune/latest",
              R"({"data": {"version": "1.0", "launcherVersion": "9.0.0", "downloads": [{"name": ")" +
                  std::string(self_update::LAUNCHER_DOWNLOAD_NAME) + R"(", "os": "windows", "url": ")" +
                  file_url("launcher.zip") + R"(", "sha256Url": ")" + file_url("launcher.zip.sha256") + R"("}]}})");
        // The executable's bytes, not the archive's: what the target must hold after the update.
        return test::read_file(test::program_dir() / L"kestro-launcher.exe");
    }
};

TEST_P(LauncherUpdate, DigestMismatchIsReportedAndTheCheckGoesOn) {
    // 64 hex digits, the length of a SHA-256 digest, so the refusal comes from comparing it with
    // the archive and not from its form.
    const std::string wrong(64, '0');
    serve_launcher(wrong);
    const auto got = shown(check(config("1.0")));
    // Asserted so that the three indexes below exist. Messages after the third may follow and are
    // not compared.
    ASSERT_GE(got.size(), 3u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "Checking");
    EXPECT_EQ(got[1], "UpdatingLauncher 9.0.0");
    EXPECT_TRUE(got[2].starts_with("LauncherUpdateFailed ")) << got[2];
    EXPECT_NE(got[2].find("checksum mismatch: expected " + wrong), std::string::npos) << got[2];
}

TEST_P(LauncherUpdate, ParentHandsOverToTheChildWhichReplacesAndRelaunchesTheExecutable) {
    const std::string new_launcher = serve_launcher();
    test::TempDir dir;
    const fs::path target = dir / "Kestro Launcher 中" / "kestro-launcher.exe";
    // The parent program is copied under the launcher's name and started from there, so the file
    // to be replaced is the one the parent itself runs from.
    test::write_file(target, test::read_file(test::program_dir() / L"lane_parent.exe"));
    auto parent = platform::spawn_process(target, {base_url(), "two words"});
    ASSERT_TRUE(parent) << parent.error();
    // Two waits are needed because the child outlives the parent: first the parent's exit, then
    // the child's line in the log. The target is read only after that line, when the swap is done.
    auto ended = test::wait_for(*parent, 60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0) << "the parent ends with 0 once the child has the update";
    const fs::path log = state::data_dir() / "self-update.log";
    ASSERT_TRUE(
        test::wait_until([&] { return test::read_file(log).find("child: applied update") != std::string::npos; }, 60s))
        << test::read_file(log);
    EXPECT_EQ(test::read_file(target), new_launcher);
    EXPECT_NE(test::read_file(log).find("parent: handed the update to the --self-update child"), std::string::npos);
    EXPECT_EQ(test::read_file(log).find("relaunch failed"), std::string::npos) << test::read_file(log);
    // The relaunched launcher opens its window and would stay: it is ended here, and
    // once Windows lets the same bytes be copied over the program, it has gone and
    // leaves the shared data folder alone.
    const fs::path same = dir / "same.exe";
    test::write_file(same, new_launcher);
    EXPECT_TRUE(test::wait_until(
        [&] {
            // Repeated on every attempt, because the relaunched program may start only after an
            // earlier attempt found nothing to end. The copy cannot succeed while the program
            // runs, so its success is the sign that it has gone.
            test::end_processes_of(target);
            return platform::copy_file_overwrite(same, target).has_value();
        },
        60s));
}

// Only https is instantiated. The tests of UpdateFlow are not run again for this class, since
// parameterised tests belong to the suite they are written for.
INSTANTIATE_TEST_SUITE_P(OverHttps, LauncherUpdate, ::testing::Values(true),
                         [](const auto&) { return std::string("https"); });

}  // namespace
}  // namespace kestro::release
