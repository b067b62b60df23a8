// Kills a real launcher with SIGKILL at each step of an installation and of the
// self-update child, starts it again, and checks that the user ends with a
// working application and a settings file that reads back without a warning.
// The kill points come from crash_hook.so, preloaded into the launcher, which
// freezes the process at one file-system step and leaves a marker file.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/config.hpp"
#include "support/process_runner.hpp"
#include "support/test_support.hpp"
#include "support/virtual_display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestro::test::read_file;
using kestro::test::RunningProcess;
// Polls every 5 ms: often enough to catch a frozen process at once.
using kestro::test::wait_until;
using kestro::test::write_file;

constexpr auto kPointTimeout = 40s;  // an update waits out the dialog's 5 s countdown first
constexpr auto kRestartTimeout = 40s;

// How a process ended, for failure messages.
std::string ending(const std::optional<kestro::test::ProcessResult>& result) {
    if (!result) return "still running";
    if (result->signal != 0) return fmt::format("killed by signal {}", result->signal);
    return fmt::format("exit status {}", result->exit_code);
}

std::string output(const kestro::test::RunningProcess& p) { return p.out() + p.err(); }

// The files of a build: the application (a script that records that it ran),
// ImageJ, a version file and enough data that extraction takes a moment.
std::map<std::string, std::string> build_files(const std::string& version) {
    std::map<std::string, std::string> files;
    files["kestro-windows-x64-gui.exe"] =
        fmt::format("#!/bin/sh\necho \"{} $*\" >> \"$KESTRO_TEST_APP_LOG\"\n", version);
    files["ImageJ-win64.exe"] = "#!/bin/sh\necho imagej >> \"$KESTRO_TEST_APP_LOG\"\n";
    files["version.txt"] = version;
    for (int i = 0; i < 40; ++i) {
        std::string body(16 * 1024, '\0');
        for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<char>('a' + (j * 7 + i) % 26);
        // "m/kill-here" sits between the two halves: the hook freezes extraction there.
        files[fmt::format("{}/file{:02}.dat", i < 20 ? "a" : "z", i)] = version + body;
    }
    files["m/kill-here/marker.txt"] = "middle";
    return files;
}

// A ZIP with the build under one top-level folder, as releases ship it, its
// files executable. The map's order puts "a/" before "m/kill-here/" before "z/":
// the hook freezes extraction with half of the build written.
std::string build_zip(const std::string& version) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [name, body] : build_files(version)) entries.emplace_back("Kestro-" + version + "/" + name, body);
    return kestro::test::make_zip(entries, 0755);
}

void install_tree(const fs::path& dir, const std::string& version) {
    for (const auto& [name, body] : build_files(version)) {
        fs::create_directories((dir / name).parent_path());
        write_file(dir / name, body);
        fs::permissions(dir / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
}

// Empty when `dir` holds exactly the build of `version`, else what is wrong.
std::string tree_problem(const fs::path& dir, const std::string& version) {
    if (!fs::is_directory(dir)) return dir.string() + " is missing";
    for (const auto& [name, body] : build_files(version)) {
        if (read_file(dir / name) != body)
            return fmt::format("{} is not the {} build's file", (dir / name).string(), version);
    }
    return {};
}

// Settings must load as written: parse_config fails where load_config would warn.
std::string settings_problem(const fs::path& path) {
    if (!fs::exists(path)) return {};
    auto parsed = kestro::state::parse_config(read_file(path));
    return parsed ? std::string() : fmt::format("{} does not read back: {}", path.string(), parsed.error());
}

class CrashSafety : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp_);
        // A screen of its own: the launchers' windows neither meet other tests' windows
        // nor depend on the display of the session that runs the tests.
        display_ = std::make_unique<kestro::test::VirtualDisplay>(root_);
        ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start (scripts/setup installs it)";
        server_.server().Get("/api/channels/ordune/latest", [this](const httplib::Request&, httplib::Response& res) {
            if (offline_) {
                res.status = 503;
                return;
            }
            nlohmann::json download = {{"name", "Kestro Ordune (Windows)"},
                                       {"os", "windows"},
                                       {"url", server_.url("/files/Kestro-" + served_ + "-Win64.zip")}};
            nlohmann::json body = {{"data", {{"version", served_}, {"downloads", {download}}}}};
            res.set_content(body.dump(), "application/json");
        });
        server_.server().Get(R"(/files/Kestro-(.+)-Win64\.zip)",
                             [](const httplib::Request& req, httplib::Response& res) {
                                 res.set_content(build_zip(req.matches[1].str()), "application/zip");
                             });
        server_.start();
    }

    fs::path data() const { return home_.data_dir(); }
    fs::path snapshot() const { return data() / "instances" / "snapshot"; }
    fs::path settings() const { return data() / "settings.json"; }

    void write_settings(std::optional<std::string> installed_version) {
        kestro::state::Config c;
        c.api_base_url = server_.url();
        c.installed_version = std::move(installed_version);
        ASSERT_TRUE(kestro::state::save_config_to(c, settings()));
    }

    kestro::test::ProcessOptions env(std::optional<std::string> crash_at) const {
        return {.cwd = std::nullopt,
                .env = {{"DISPLAY", display_->name()},
                        {"WAYLAND_DISPLAY", std::nullopt},
                        {"XDG_DATA_HOME", home_.root().string()},
                        {"TMPDIR", tmp_.string()},
                        {"KESTRO_TEST_APP_LOG", app_log_.string()},
                        {"LD_PRELOAD", crash_at ? std::optional<std::string>(KESTRO_CRASH_HOOK) : std::nullopt},
                        {"KESTRO_CRASH_AT", crash_at},
                        {"KESTRO_CRASH_MARKER", marker_.string()}}};
    }

    // Runs `program` until the hook freezes it at `point`, then kills it.
    void kill_at(const fs::path& program, const std::vector<std::string>& args, const std::string& point) {
        RunningProcess p(program, args, env(point));
        bool reached = wait_until([&] { return fs::exists(marker_) || p.wait_for(0ms); }, kPointTimeout);
        ASSERT_TRUE(reached && fs::exists(marker_))
            << "never reached \"" << point << "\" (" << ending(p.wait_for(0ms)) << "); output:\n"
            << output(p) << "\napplication starts:\n"
            << read_file(app_log_);
        p.send_signal(SIGKILL);
        ASSERT_TRUE(p.wait_for(10s));
        fs::remove(marker_);
        app_log_before_restart_ = read_file(app_log_);
    }

    // Starts the launcher as the user would and waits until it has started the
    // application and ended. Returns the application's line (its version and arguments).
    std::string restart(const fs::path& program) {
        RunningProcess p(program, {}, env(std::nullopt));
        std::string line;
        bool launched = wait_until(
            [&] {
                std::string log = read_file(app_log_);
                if (log.size() <= app_log_before_restart_.size()) return false;
                line = log.substr(app_log_before_restart_.size());
                return true;
            },
            kRestartTimeout);
        EXPECT_TRUE(launched) << "the restarted launcher started no application; output:\n" << output(p);
        EXPECT_TRUE(p.wait_for(10s)) << "the restarted launcher did not end; output:\n" << output(p);
        app_log_before_restart_ = read_file(app_log_);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }

    kestro::test::TempDir dir_;
    fs::path root_ = dir_.path();
    kestro::test::TempDataHome home_;
    fs::path tmp_ = root_ / "tmp";
    fs::path app_log_ = root_ / "app.log";
    fs::path marker_ = root_ / "crash-point";
    std::string app_log_before_restart_;
    std::unique_ptr<kestro::test::VirtualDisplay> display_;
    kestro::test::LoopbackServer server_;
    std::atomic<bool> offline_{false};
    std::string served_ = "2.0";
};

struct InstallKill {
    const char* name;
    const char* point;
    bool installed_before;       // build 1.0 installed, so the run is an update to 2.0
    bool offline_restart;        // restart with the release service down
    const char* expected_build;  // the build the restart must start
};
void PrintTo(const InstallKill& k, std::ostream* os) { *os << k.name; }

class InstallKilled : public CrashSafety, public ::testing::WithParamInterface<InstallKill> {};

TEST_P(InstallKilled, NextStartRunsAWholeBuildAndReadsItsSettings) {
    const auto& k = GetParam();
    if (k.installed_before) install_tree(snapshot(), "1.0");
    write_settings(k.installed_before ? std::optional<std::string>("1.0") : std::nullopt);

    kill_at(KESTRO_LAUNCHER_BINARY, {}, k.point);
    EXPECT_EQ(settings_problem(settings()), "");

    offline_ = k.offline_restart;
    std::string launched = restart(KESTRO_LAUNCHER_BINARY);
    EXPECT_EQ(launched, std::string(k.expected_build) + " --display-mode=ordune");
    EXPECT_EQ(tree_problem(snapshot(), k.expected_build), "");
    EXPECT_EQ(settings_problem(settings()), "");

    if (k.offline_restart && std::string(k.expected_build) != "2.0") {
        // Once the service is back, the interrupted update goes through.
        offline_ = false;
        EXPECT_EQ(restart(KESTRO_LAUNCHER_BINARY), "2.0 --display-mode=ordune");
        EXPECT_EQ(tree_problem(snapshot(), "2.0"), "");
        EXPECT_FALSE(fs::exists(data() / "instances" / "snapshot-old"));
        EXPECT_FALSE(fs::exists(data() / "instances" / "snapshot-temp"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Points, InstallKilled,
    ::testing::Values(InstallKill{"AfterTheDownload", "mkdir before /instances/snapshot-temp", false, false, "2.0"},
                      InstallKill{"DuringTheFirstExtraction", "mkdir before /kill-here", false, false, "2.0"},
                      InstallKill{"DuringAnUpdatesExtraction", "mkdir before /kill-here", true, true, "1.0"},
                      InstallKill{"BetweenTheTwoRenames", "rename after /instances/snapshot-old", true, true, "1.0"},
                      InstallKill{"AfterTheNewBuildIsInPlace", "rename after /instances/snapshot", true, true, "2.0"},
                      InstallKill{"DuringTheSettingsSave", "rename before /settings.json", false, true, "2.0"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChildKill {
    const char* name;
    const char* point;  // "{target}" stands for the executable being replaced
};
void PrintTo(const ChildKill& k, std::ostream* os) { *os << k.name; }

// The self-update child replaces a launcher executable. Old and new are both
// the real launcher; the new one carries a trailing tag so the two differ.
class SelfUpdateChildKilled : public CrashSafety, public ::testing::WithParamInterface<ChildKill> {
protected:
    void SetUp() override {
        CrashSafety::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        offline_ = true;
        install_tree(snapshot(), "1.0");
        fs::create_directories(bin_);
        fs::copy_file(KESTRO_LAUNCHER_BINARY, target_);
        old_bytes_ = read_file(target_);
        fs::create_directories(staged_.parent_path());
        new_bytes_ = old_bytes_ + std::string(1 << 20, '\0') + "kestro-new-launcher";
        write_file(staged_, new_bytes_);
        fs::permissions(target_, fs::perms::owner_all);
        fs::permissions(staged_, fs::perms::owner_all);

        kestro::state::Config c;
        c.api_base_url = server_.url();
        c.installed_version = "1.0";
        c.pending_launcher_update = kestro::state::PendingLauncherUpdate{"2.2.1", staged_, std::string(64, 'a')};
        ASSERT_TRUE(kestro::state::save_config_to(c, settings()));
    }

    std::vector<std::string> child_args() {
        // A parent that has already ended, so the child does not wait for it.
        RunningProcess parent("/bin/true", {});
        (void)parent.wait_for(5s);  // the pid stays meaningful either way
        return {"--self-update",
                "--target",
                target_.string(),
                "--staging",
                staging_.string(),
                "--parent",
                std::to_string(parent.pid()),
                "--relaunch"};
    }

    fs::path bin_ = root_ / "bin";
    fs::path target_ = bin_ / "kestro-launcher-win64.exe";
    fs::path staging_ = tmp_ / "kestro-launcher-update-2.2.1-1";
    fs::path staged_ = staging_ / "extract" / "kestro-launcher-win64.exe";
    std::string old_bytes_, new_bytes_;
};

TEST_P(SelfUpdateChildKilled, LauncherStaysWholeAndStartsTheApplication) {
    const ChildKill& k = GetParam();
    std::string at = fmt::format(fmt::runtime(k.point), fmt::arg("target", target_.string()));
    kill_at(KESTRO_LAUNCHER_BINARY, child_args(), at);

    std::string bytes = read_file(target_);
    EXPECT_TRUE(bytes == old_bytes_ || bytes == new_bytes_)
        << "the launcher executable is torn (" << bytes.size() << " bytes)";
    EXPECT_EQ(settings_problem(settings()), "");

    // The user starts whichever launcher is there; it runs and starts the application.
    EXPECT_EQ(restart(target_), "1.0 --display-mode=ordune");
    EXPECT_EQ(settings_problem(settings()), "");
    EXPECT_FALSE(kestro::state::load_config(settings()).pending_launcher_update.has_value());
}

INSTANTIATE_TEST_SUITE_P(Points, SelfUpdateChildKilled,
                         ::testing::Values(ChildKill{"DuringTheCopy", "copy during .updating-"},
                                           ChildKill{"BeforeTheRename", "rename before {target}"},
                                           ChildKill{"AfterTheRename", "rename after {target}"},
                                           ChildKill{"DuringTheSettingsSave", "rename before /settings.json"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
