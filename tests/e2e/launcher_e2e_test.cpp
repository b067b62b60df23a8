// What a user sees and gets from the real launcher: which build starts with which
// arguments, the instance tree, the settings file, and a window that stays open
// when the user has to act.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "e2e_fixture.hpp"

namespace kestro::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// What the application receives in its default mode; the launch mode cases below expect it again
// when the option asks for that mode.
const json kAppArguments = json::array({"--display-mode=ordune"});

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The plain path from an empty user folder: the settings name only the service, so the launcher
// has to find the release, fetch and check it, unpack it and start it. The checks then follow that
// order, from the start report through the tree on disk to the settings.
TEST_F(LauncherEndToEnd, FirstStartInstallsTheReleaseAndStartsTheApplication) {
    publish("1.0.0");
    write_settings();

    auto launcher = start_launcher();
    auto launched = expect_launch(*launcher, 60s);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->start["build"], "Kestro Ordune sample build");
    EXPECT_EQ(launched->start["version"], "1.0.0");
    EXPECT_EQ(launched->start["executable"], "kestro-windows-x64-gui.exe");
    EXPECT_EQ(launched->start["arguments"], kAppArguments);
    // This folder is the one start_launcher sets as the launcher's working directory.
    EXPECT_EQ(launched->start["working_directory"], work_.string()) << "the application runs in the launcher's folder";

    // The archive's lone top-level folder is lifted: the build lies directly in the instance.
    EXPECT_EQ(instance_version(), "1.0.0");
    // These paths hold only if the archive's top folder was removed while unpacking; otherwise
    // they would lie below KestroOrdune-1.0.0, which is checked to be absent as well.
    EXPECT_TRUE(fs::is_regular_file(instance_ / "ImageJ-win64.exe"));
    EXPECT_TRUE(fs::is_regular_file(instance_ / "jars" / "README.txt"));
    EXPECT_FALSE(fs::exists(instance_ / "KestroOrdune-1.0.0"));
    // Neither of the neighbouring folders may be left beside the finished instance.
    EXPECT_FALSE(fs::exists(data_dir_ / "instances" / "snapshot-temp"));
    EXPECT_FALSE(fs::exists(data_dir_ / "instances" / "snapshot-old"));
    EXPECT_FALSE(fs::exists(data_dir_ / "downloads" / "KestroLauncher-1.0.0.zip"))
        << "the downloaded archive is deleted";
    EXPECT_FALSE(fs::exists(data_dir_ / "self-update.log")) << "the release names no newer launcher";
    EXPECT_TRUE(service_->requested("GET /files/KestroOrdune-1.0.0-Win64.zip.sha256 200"))
        << "the archive is checked against its published digest\n"
        << service_->request_log();

    json settings = read_settings();
    EXPECT_EQ(settings["api_base_url"], base_url());
    EXPECT_EQ(settings["installed_version"], "1.0.0");
    EXPECT_EQ(settings["installed_path"], instance_.string());
    // regex_match has to cover the whole string: "2031-05-06T07:08:09Z" passes, while a time with
    // fractions of a second or an offset such as +02:00 does not.
    EXPECT_TRUE(
        std::regex_match(settings["last_checked"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << settings["last_checked"];
    // The scenario wrote neither of these two keys, so the values are defaults that the launcher
    // filled in.
    EXPECT_EQ(settings["auto_update"], true);
    EXPECT_EQ(settings["skipped_versions"], json::array());
}

TEST_F(LauncherEndToEnd, ALauncherKilledDuringTheDownloadResumesItAtTheNextStart) {
    // About two seconds for the sample archive, so the kill lands part-way.
    service_ = std::make_unique<ReleaseService>(release_, root_ / "slow-port", 1'000'000);
    // This service replaces the one from SetUp and has a port of its own. publish and
    // write_settings both take the address from service_, so they have to come after the swap.
    ASSERT_GT(service_->port(), 0);
    publish("1.0.0");
    write_settings();
    // The size on the server is the yardstick for how far the download has come.
    const auto archive_size = fs::file_size(published_archive("1.0.0"));
    const fs::path partial = data_dir_ / "downloads" / "KestroLauncher-1.0.0.zip";
    const fs::path record = data_dir_ / "downloads" / "KestroLauncher-1.0.0.zip.resume";

    auto first = start_launcher();
    ASSERT_TRUE(wait_until(
        [&] {
            std::error_code ec;
            // The error code matters as much as the size. Until the file exists, file_size returns
            // the largest possible value, which would pass the comparison on its own. With an
            // archive of 1,800,000 bytes the wait ends once 600,000 are on disk, which leaves the
            // rest for the second start.
            return fs::file_size(partial, ec) >= archive_size / 3 && !ec;
        },
        30s));
    // SIGKILL cannot be handled, so the launcher gets no chance to tidy up or save anything;
    // whatever allows the resume must already be on disk.
    first->send_signal(SIGKILL);
    ASSERT_TRUE(first->wait_for(10s));
    // Read only after the process has ended, when the size can no longer grow.
    const auto kept = fs::file_size(partial);
    EXPECT_LT(kept, archive_size);
    EXPECT_TRUE(fs::exists(record)) << "the partial archive keeps its record";
    // A partial archive must not lead to an instance directory.
    EXPECT_FALSE(fs::exists(instance_));

    auto second = start_launcher();
    auto launched = expect_launch(*second, 60s);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->start["version"], "1.0.0");
    // Only the rest was asked for, and the digest of the whole (the kept part read
    // once, the rest hashed as it arrived) matched the published one: the archive
    // is byte for byte the one that was published.
    EXPECT_EQ(request_count("GET /files/KestroOrdune-1.0.0-Win64.zip 200"), 1) << service_->request_log();
    // Status 206 is HTTP's answer to a request for part of a file, so one 200 from the first start
    // and one 206 from the second show that the download went on from where it stopped.
    EXPECT_EQ(request_count("GET /files/KestroOrdune-1.0.0-Win64.zip 206"), 1) << service_->request_log();
    // Each of the two starts asks for the digest once.
    EXPECT_EQ(request_count("GET /files/KestroOrdune-1.0.0-Win64.zip.sha256 200"), 2);
    EXPECT_EQ(instance_version(), "1.0.0");
    EXPECT_TRUE(fs::is_empty(data_dir_ / "downloads")) << "archive and record are gone once installed";
}

TEST_F(LauncherEndToEnd, UpToDateStartsTheInstalledBuildAfterAShortPause) {
    publish("1.0.0");
    seed_instance("1.0.0");
    // The old date is a mark: the check at the end can tell that it was replaced without knowing
    // the new time.
    write_settings({{"installed_version", "1.0.0"}, {"last_checked", "2000-01-01T00:00:00Z"}});

    // The clock starts before the process does, so its startup is part of the measured time. That
    // suits a lower bound, and no upper one is asserted.
    auto started = std::chrono::steady_clock::now();
    auto launcher = start_launcher();
    auto launched = expect_launch(*launcher, 30s);
    ASSERT_TRUE(launched);
    // The "up to date" heading is shown for 1.5 s before the launch.
    EXPECT_GE(seconds_since(started), 1.5);
    EXPECT_EQ(launched->start["version"], "1.0.0");
    EXPECT_EQ(launched->start["arguments"], kAppArguments);
    // A reinstall would also show version 1.0.0, so only the marker file proves that the seeded
    // tree was kept.
    EXPECT_TRUE(instance_has_marker()) << "the installed tree is left alone";
    EXPECT_FALSE(service_->requested("GET /files/KestroOrdune-1.0.0-Win64.zip 200"));

    json settings = read_settings();
    EXPECT_EQ(settings["installed_version"], "1.0.0");
    EXPECT_EQ(settings["installed_path"], instance_.string());
    EXPECT_NE(settings["last_checked"], "2000-01-01T00:00:00Z") << "the launch is recorded";
}

// The settings are compared as raw text, so even a rewrite with the same values in another layout
// would fail. They are read before the launcher starts, and the service is stopped first so that
// the launcher meets a closed port.
TEST_F(LauncherEndToEnd, OfflineWithAnInstanceStartsItAndKeepsTheSettings) {
    seed_instance("1.0.0");
    write_settings({{"installed_version", "1.0.0"}});
    service_->stop();
    std::string settings_before = settings_text();

    auto launcher = start_launcher();
    auto launched = expect_launch(*launcher, 30s);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->start["version"], "1.0.0");
    EXPECT_EQ(launched->start["executable"], "kestro-windows-x64-gui.exe");
    EXPECT_EQ(launched->start["arguments"], kAppArguments);
    EXPECT_TRUE(instance_has_marker());
    EXPECT_EQ(settings_text(), settings_before) << "an offline launch records nothing";
}

// With neither a service nor a build there is nothing to start, so the window has to stay. The
// helper also kills the launcher, and the checks after it see the final state.
TEST_F(LauncherEndToEnd, OfflineWithoutAnInstanceShowsTheErrorPanelAndStartsNothing) {
    write_settings();
    service_->stop();

    auto launcher = start_launcher();
    expect_window_stays(*launcher, 3s, "error-panel");

    EXPECT_TRUE(app_starts().empty());
    // Not even the parent folder may appear, since nothing was there to install.
    EXPECT_FALSE(fs::exists(data_dir_ / "instances"));
}

TEST_F(LauncherEndToEnd, OfferedUpdateIsInstalledWhenTheCountdownRunsOut) {
    seed_instance("1.0.0");
    write_settings({{"installed_version", "1.0.0"}, {"auto_update", true}});
    publish("1.1.0");

    auto started = std::chrono::steady_clock::now();
    auto launcher = start_launcher();
    // Two seconds falls inside the countdown, so the picture shows the dialog. A launcher that has
    // already ended is left for expect_launch to judge.
    if (!launcher->wait_for(2s)) screenshot("update-dialog-counting-down");
    auto launched = expect_launch(*launcher, 60s);
    ASSERT_TRUE(launched);
    // Nothing is installed before the five-second countdown has run out.
    EXPECT_GE(seconds_since(started), 5.0);
    EXPECT_EQ(launched->start["version"], "1.1.0");
    EXPECT_EQ(launched->start["arguments"], kAppArguments);
    EXPECT_EQ(instance_version(), "1.1.0");
    // Only the seeded tree has the marker; if it were still there, the new files would have been
    // laid over the old ones.
    EXPECT_FALSE(instance_has_marker()) << "the new tree replaces the old one";
    EXPECT_FALSE(fs::exists(data_dir_ / "instances" / "snapshot-old"));
    EXPECT_FALSE(fs::exists(data_dir_ / "instances" / "snapshot-temp"));

    json settings = read_settings();
    EXPECT_EQ(settings["installed_version"], "1.1.0");
    EXPECT_EQ(settings["installed_path"], instance_.string());
}

// Differs from the countdown scenario in auto_update alone, which ties the different outcome to
// that setting.
TEST_F(LauncherEndToEnd, WithAutoUpdateOffTheDialogWaitsForTheUser) {
    seed_instance("1.0.0");
    write_settings({{"installed_version", "1.0.0"}, {"auto_update", false}});
    publish("1.1.0");
    std::string settings_before = settings_text();

    auto launcher = start_launcher();
    // Longer than the countdown would run.
    expect_window_stays(*launcher, 6500ms, "update-dialog");

    EXPECT_TRUE(app_starts().empty());
    EXPECT_EQ(instance_version(), "1.0.0");
    EXPECT_TRUE(instance_has_marker());
    // No request for the archive means that the download had not begun behind the open dialog.
    EXPECT_FALSE(service_->requested("GET /files/KestroOrdune-1.1.0-Win64.zip 200"));
    EXPECT_EQ(settings_text(), settings_before);
}

// The newer build is really published, so the old one starts because of the skip list and not for
// lack of an update.
TEST_F(LauncherEndToEnd, SkippedVersionIsNotOfferedAndTheInstalledBuildStarts) {
    seed_instance("1.0.0");
    write_settings({{"installed_version", "1.0.0"}, {"skipped_versions", json::array({"1.1.0"})}});
    publish("1.1.0");

    auto launcher = start_launcher();
    auto launched = expect_launch(*launcher, 30s);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->start["version"], "1.0.0");
    EXPECT_TRUE(instance_has_marker());
    EXPECT_FALSE(service_->requested("GET /files/KestroOrdune-1.1.0-Win64.zip 200"));

    json settings = read_settings();
    EXPECT_EQ(settings["installed_version"], "1.0.0");
    // The launch records its own results but must carry the user's list over unchanged.
    EXPECT_EQ(settings["skipped_versions"], json::array({"1.1.0"}));
}

TEST_F(LauncherEndToEnd, MirrorServesTheArchiveWhenThePrimaryDownloadFails) {
    // The answer and the digest are on the primary host; the archive only on the mirror.
    fs::path primary = release_ / "primary";
    // Passing pack_args replaces the default address and output folder, so both have to be given
    // here. The service serves release_, which makes its subfolders "primary" and "mirror" look
    // like two hosts under one port.
    publish("1.0.0", {"--base-url", service_->url("/primary"), "--mirror-base-url", service_->url("/mirror"), "--out",
                      primary.string()});
    fs::path mirror_copy = release_ / "mirror" / "files" / "KestroOrdune-1.0.0-Win64.zip";
    fs::create_directories(mirror_copy.parent_path());
    // Moved and not copied: the primary address then answers 404 for the archive, while the digest
    // beside it stays available.
    fs::rename(primary / "files" / "KestroOrdune-1.0.0-Win64.zip", mirror_copy);
    // Overrides the default address, which would point at the root of the served folder, where
    // this release does not lie.
    write_settings({{"api_base_url", service_->url("/primary")}});

    auto launcher = start_launcher();
    auto launched = expect_launch(*launcher, 60s);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->start["version"], "1.0.0");
    EXPECT_EQ(instance_version(), "1.0.0");
    // The two requests and the line on standard error belong together: the primary was tried and
    // failed, and the mirror then delivered the file.
    EXPECT_TRUE(service_->requested("GET /primary/files/KestroOrdune-1.0.0-Win64.zip 404")) << service_->request_log();
    EXPECT_TRUE(service_->requested("GET /mirror/files/KestroOrdune-1.0.0-Win64.zip 200")) << service_->request_log();
    EXPECT_NE(launched->ended.err.find("trying mirror: " + service_->url("/mirror/files/KestroOrdune-1.0.0-Win64.zip")),
              std::string::npos)
        << launched->ended.err;
}

TEST_F(LauncherEndToEnd, CorruptedArchiveIsRefusedAndTheInstalledTreeKept) {
    seed_instance("0.9.0");
    write_settings({{"installed_version", "0.9.0"}, {"auto_update", true}});
    publish("1.0.0");
    // With the manifest gone the launcher updates from the archive, so the changed byte lies in
    // the file it downloads.
    remove_manifest("1.0.0");  // the archive is what this is about
    // One byte changed after publishing: the digest no longer matches.
    std::string archive = read_file(published_archive("1.0.0"));
    // XOR with a value other than zero always changes the byte, for example 0x41 to 0x14, and
    // keeps the file's length. The size therefore gives nothing away, and only the digest can
    // expose the change.
    archive[archive.size() / 2] = static_cast<char>(archive[archive.size() / 2] ^ 0x55);
    write_file(published_archive("1.0.0"), archive);
    std::string settings_before = settings_text();

    auto launcher = start_launcher();
    // The countdown accepts the update; the archive and its digest are fetched.
    ASSERT_TRUE(
        wait_until([&] { return service_->requested("GET /files/KestroOrdune-1.0.0-Win64.zip.sha256 200"); }, 30s))
        << service_->request_log() << launcher->err();
    // The refusal is shown (and the archive gone) before the window is watched.
    ASSERT_TRUE(wait_for_diagnostic(*launcher, "checksum mismatch: expected ")) << launcher->err();
    // Comes after the diagnostic, so the two seconds are spent watching the error panel and not
    // the download.
    expect_window_stays(*launcher, 2s, "error-panel");

    EXPECT_TRUE(app_starts().empty());
    // Version and marker together show that the old tree is still the one that was seeded, not a
    // fresh copy.
    EXPECT_EQ(instance_version(), "0.9.0");
    EXPECT_TRUE(instance_has_marker());
    EXPECT_FALSE(fs::exists(data_dir_ / "instances" / "snapshot-temp")) << "nothing was unpacked";
    EXPECT_FALSE(fs::exists(data_dir_ / "downloads" / "KestroLauncher-1.0.0.zip")) << "the refused archive is deleted";
    EXPECT_EQ(settings_text(), settings_before);
}

// One row of the launch mode table: how the launcher is started, and which executable and
// arguments the start report must then name.
struct ImageJCase {
    const char* name;
    const char* program_name;  // a link to the launcher under this name; empty: the launcher itself
    std::vector<std::string> args;
    const char* executable;
    json arguments;
};

// GoogleTest finds this through the namespace of the type and prints the case's name in its
// messages instead of the bytes of the struct.
void PrintTo(const ImageJCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the existing fixture, so each case gets its own display, service and
// folders.
class LaunchMode : public LauncherEndToEnd, public ::testing::WithParamInterface<ImageJCase> {};

TEST_P(LaunchMode, StartsTheBuildTheModeNames) {
    const ImageJCase& c = GetParam();
    publish("1.0.0");
    write_settings();
    std::optional<fs::path> program;
    // With an empty name `program` stays without a value, and start_launcher falls back to the
    // launcher's own path.
    if (*c.program_name != '\0') {
        program = bin_ / c.program_name;
        // A link gives the same binary another name to be started under, without a copy. bin_ was
        // created in SetUp and is private to this test, so the link cannot already exist.
        fs::create_symlink(kLauncher, *program);
    }

    auto launcher = start_launcher(c.args, program);
    auto launched = expect_launch(*launcher, 60s);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->start["executable"], c.executable);
    EXPECT_EQ(launched->start["arguments"], c.arguments);
    EXPECT_EQ(launched->start["version"], "1.0.0");
}

// The first two cases reach the same mode by different routes, the option and the program's name.
// The third sets them against each other: the name asks for ImageJ, the option for kestro, and the
// option must win. Each case's name becomes part of the test's name, so it has to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    EndToEnd, LaunchMode,
    ::testing::Values(ImageJCase{"ImageJByOption", "", {"--mode", "imagej"}, "ImageJ-win64.exe", json::array()},
                      ImageJCase{"ImageJByExecutableName", "ImageJ-Launcher", {}, "ImageJ-win64.exe", json::array()},
                      ImageJCase{"ModeOptionOverridesTheName",
                                 "ImageJ-Launcher",
                                 {"--mode", "kestro"},
                                 "kestro-windows-x64-gui.exe",
                                 kAppArguments}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestro::test
