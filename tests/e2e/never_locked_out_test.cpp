// Whatever goes wrong with an update, the user keeps a build that starts and a
// window they can act on: broken archives, failing updates, a launcher release
// that does not take, long failure texts, and two launchers started at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e_fixture.hpp"
#include "support/small_volume.hpp"

namespace kestro::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A ZIP archive with no entries: only the end-of-central-directory record.
const std::string kEmptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
// The failure such an archive gives.
const std::string kNoApplication = "Installation failed: the new build has no kestro-windows-x64-gui.exe";

TEST_F(LauncherEndToEnd, ArchiveWithoutTheApplicationLeavesTheOldBuildStartable) {
    seed_instance("1.0.0");
    write_settings({{"installed_version", "1.0.0"}, {"auto_update", true}});
    publish("1.1.0", {"--base-url", base_url(), "--out", release_.string(), "--no-sha256"});
    remove_manifest("1.1.0");  // the archive is what this is about
    write_file(published_archive("1.1.0"), kEmptyZip);

    auto launcher = start_launcher();
    // The countdown accepts the update and the empty archive arrives.
    ASSERT_TRUE(wait_until([&] { return service_->requested("GET /files/KestroOrdune-1.1.0-Win64.zip 200"); }, 30s))
        << service_->request_log() << launcher->err();
    ASSERT_TRUE(wait_for_diagnostic(*launcher, kNoApplication)) << launcher->err();
    expect_window_stays(*launcher, 2s, "error-panel");
    EXPECT_TRUE(app_starts().empty());
    EXPECT_EQ(instance_version(), "1.0.0");
    EXPECT_TRUE(instance_has_marker()) << "the old tree is not swapped out for an empty one";

    // The kept build still starts (here offline).
    service_->stop();
    auto again = start_launcher();
    auto launched = expect_launch(*again, 30s);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->start["version"], "1.0.0");
}

TEST_F(LauncherEndToEnd, AnUpdateThatDoesNotFitOnTheDiskLeavesTheOldBuildStartableAndTheSpaceFree) {
    publish("1.0.0");
    remove_manifest("1.0.0");  // the archive's unpacked tree is what this is about
    // The data folder on a volume with room for one build, the archive and half a build more,
    // not for a second build: sized from the build, whose size follows the compiler's options.
    std::uint64_t build_bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kSampleBuild)) {
        build_bytes += SmallVolume::space_held_by(entry.path());
    }
    const std::uint64_t archive_bytes = fs::file_size(published_archive("1.0.0"));
    SmallVolume volume(data_dir_, build_bytes + archive_bytes + build_bytes / 2 + 512 * 1024);
    if (!volume.skip_reason().empty()) GTEST_SKIP() << volume.skip_reason();
    seed_instance("0.9.0");
    write_settings({{"installed_version", "0.9.0"}, {"auto_update", true}});
    const std::uint64_t free_before = volume.free_bytes();

    auto launcher = start_launcher();
    // The countdown accepts the update; the archive fits, its unpacked tree does not.
    ASSERT_TRUE(wait_until([&] { return launcher->err().find("Not enough disk space") != std::string::npos; }, 30s))
        << service_->request_log() << launcher->err();
    expect_window_stays(*launcher, 1s, "disk-full");
    const std::string err = launcher->err();
    EXPECT_NE(err.find("Installation failed: Not enough disk space: "), std::string::npos) << err;
    EXPECT_NE(err.find(" free on " + (data_dir_ / "instances" / "snapshot-temp").string()), std::string::npos) << err;
    // What standard error said is kept in the data folder, for a program that has none.
    EXPECT_NE(read_file(data_dir_ / "launcher.log").find("] Installation failed: Not enough disk space: "),
              std::string::npos);
    EXPECT_TRUE(service_->requested("GET /files/KestroOrdune-1.0.0-Win64.zip 200"));
    EXPECT_EQ(instance_version(), "0.9.0");
    EXPECT_TRUE(instance_has_marker());
    EXPECT_FALSE(fs::exists(data_dir_ / "instances" / "snapshot-temp"));
    EXPECT_TRUE(fs::is_empty(data_dir_ / "downloads")) << "the archive is deleted";
    // Only the small record of the failed update, and the log of what was said, are new on the volume.
    EXPECT_EQ(volume.free_bytes() + SmallVolume::space_held_by(data_dir_ / "failed-update") +
                  SmallVolume::space_held_by(data_dir_ / "launcher.log"),
              free_before)
        << "a failed update gives the disk back";

    // The kept build still starts (here offline).
    service_->stop();
    auto again = start_launcher();
    auto launched = expect_launch(*again, 30s);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->start["version"], "0.9.0");
}

// Window points of the Error panel's first button under a one-line failure text,
// and of the update dialog's Update button without a countdown.
constexpr int kStartInstalledX = 260;
constexpr int kStartInstalledY = 276;
constexpr int kUpdateX = 480;
constexpr int kUpdateY = 386;

TEST_F(LauncherEndToEnd, FailedUpdateOffersTheInstalledBuildAndTheNextStartWaitsForTheUser) {
    seed_instance("1.0.0");
    write_settings({{"installed_version", "1.0.0"}, {"auto_update", true}});
    const std::string settings_before = settings_text();
    publish("1.1.0", {"--base-url", base_url(), "--out", release_.string(), "--no-sha256"});
    remove_manifest("1.1.0");  // the archive is what this is about
    write_file(published_archive("1.1.0"), kEmptyZip);
    const std::string archive = "GET /files/KestroOrdune-1.1.0-Win64.zip 200";

    // The countdown accepts the update, which fails; the panel offers the build on disk.
    auto first = start_launcher();
    ASSERT_TRUE(wait_until([&] { return service_->requested(archive); }, 30s)) << service_->request_log();
    ASSERT_TRUE(wait_for_diagnostic(*first, kNoApplication)) << first->err();
    ASSERT_FALSE(first->wait_for(1s)) << first->err();
    screenshot("error-panel");
    click_window(kStartInstalledX, kStartInstalledY);
    auto launched = expect_launch(*first, 60s);
    ASSERT_TRUE(launched) << first->err();
    EXPECT_EQ(launched->start["version"], "1.0.0");
    EXPECT_EQ(settings_text(), settings_before) << "started as an offline start: nothing recorded";
    EXPECT_EQ(read_file(data_dir_ / "failed-update"), "1.1.0");

    // The next start offers the same release and waits for the user past the countdown's five seconds.
    auto second = start_launcher();
    ASSERT_TRUE(wait_until([&] { return request_count("GET /api/channels/ordune/latest 200") == 2; }, 30s));
    ASSERT_FALSE(second->wait_for(7s)) << second->err();
    screenshot("offer-without-countdown");
    EXPECT_EQ(request_count(archive), 1) << service_->request_log();

    // Once the release is mended (its broken archive replaced, which takes --force), the
    // user's Update installs it and the record goes.
    publish("1.1.0", {"--base-url", base_url(), "--out", release_.string(), "--force"});
    click_window(kUpdateX, kUpdateY);
    auto ended = wait_for_exit(*second, 60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 0) << ended->err;
    auto starts = wait_for_app_starts(2);
    ASSERT_EQ(starts.size(), 2u) << service_->request_log();
    EXPECT_EQ(starts[1]["version"], "1.1.0");
    EXPECT_EQ(instance_version(), "1.1.0");
    EXPECT_FALSE(fs::exists(data_dir_ / "failed-update"));
}

TEST_F(LauncherEndToEnd, ArchiveMadeOnMacOSIsInstalledWithoutItsLitter) {
    // The build in one folder, with the resource forks and folder settings macOS adds beside it.
    fs::path layout = root_ / "mac-layout";
    fs::path build = layout / "KestroOrdune-1.0.0";
    fs::create_directories(layout);
    fs::copy(kSampleBuild, build, fs::copy_options::recursive);
    write_file(build / "version.txt", "1.0.0\n");
    write_file(layout / "__MACOSX" / "KestroOrdune-1.0.0" / "._version.txt", "resource fork");
    write_file(layout / ".DS_Store", "folder settings");
    auto packed = run_process(kReleaseTool, {"pack", "--build", layout.string(), "--version", "1.0.0", "--base-url",
                                             base_url(), "--out", release_.string(), "--no-top-folder"});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    write_settings();

    auto launcher = start_launcher();
    auto launched = expect_launch(*launcher, 60s);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->start["version"], "1.0.0");
    EXPECT_EQ(instance_version(), "1.0.0");
    EXPECT_TRUE(fs::is_regular_file(instance_ / "ImageJ-win64.exe"));
    EXPECT_FALSE(fs::exists(instance_ / "__MACOSX"));
    EXPECT_FALSE(fs::exists(instance_ / ".DS_Store"));
    EXPECT_FALSE(fs::exists(instance_ / "KestroOrdune-1.0.0"));
}

TEST_F(LauncherEndToEnd, LauncherReleaseThatHoldsTheOldLauncherIsTriedOnceThenCooledDown) {
    // A publishing slip: launcher 2.2.1 is announced, but its archive holds this 2.2.0 build.
    fs::path launcher = bin_ / "kestro-launcher-win64.exe";
    fs::copy_file(kLauncher, launcher);
    // The launcher of this platform: the test runs where the Windows one would not start.
    publish("1.0.0", {"--base-url", base_url(), "--out", release_.string(), "--launcher", kLauncher.string(),
                      "--launcher-version", "2.2.1", "--allow-foreign-launcher"});
    seed_instance("1.0.0");
    write_settings({{"installed_version", "1.0.0"}});
    const std::string artifact = "GET /files/KestroLauncher-2.2.1-Windows-x64.zip 200";

    // The first launcher hands over and ends; the relaunched copy finds itself still 2.2.0.
    auto first = start_launcher({}, launcher);
    auto handed_over = wait_for_exit(*first, 30s);
    ASSERT_TRUE(handed_over);
    EXPECT_EQ(handed_over->exit_code, 0) << handed_over->err;
    auto starts = wait_for_app_starts(1);
    ASSERT_EQ(starts.size(), 1u) << read_file(data_dir_ / "self-update.log");
    EXPECT_EQ(starts[0]["version"], "1.0.0");
    std::this_thread::sleep_for(3s);  // time enough for a second round, were there one
    EXPECT_EQ(request_count(artifact), 1) << service_->request_log();
    EXPECT_EQ(app_starts().size(), 1u);

    std::string log = read_file(data_dir_ / "self-update.log");
    EXPECT_NE(log.find("parent: update to 2.2.1 did not take effect (still 2.2.0); retry cooldown set"),
              std::string::npos)
        << log;
    json settings = read_settings();
    ASSERT_TRUE(settings["launcher_update_retry_after"].is_number()) << settings.dump();
    EXPECT_GT(
        settings["launcher_update_retry_after"].get<std::int64_t>(),
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
            3000);

    // The next start within the hour does not download the launcher again.
    auto next = start_launcher({}, launcher);
    auto ended = wait_for_exit(*next, 30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 0);
    EXPECT_EQ(wait_for_app_starts(2).size(), 2u);
    EXPECT_EQ(request_count(artifact), 1);
    // Only the one handed-over attempt left its staging folder (the child ran from it).
    int staging_folders = 0;
    for (const auto& entry : fs::directory_iterator(tmp_)) {
        staging_folders += entry.path().filename().string().starts_with("kestro-launcher-update-") ? 1 : 0;
    }
    EXPECT_EQ(staging_folders, 1);
}

TEST_F(LauncherEndToEnd, TwoLaunchersStartedTogetherInstallOnceAndBothStartTheApplication) {
    // A slow service keeps the first launcher busy while the second one starts.
    service_ = std::make_unique<ReleaseService>(release_, root_ / "slow-port", 400 * 1024);
    ASSERT_GT(service_->port(), 0);
    publish("1.0.0");
    write_settings();

    // A double click: the second waits for the first, then finds the build up to date.
    auto first = start_launcher();
    auto second = start_launcher();
    auto first_ended = wait_for_exit(*first, 60s);
    auto second_ended = wait_for_exit(*second, 60s);
    ASSERT_TRUE(first_ended && second_ended);
    EXPECT_EQ(first_ended->exit_code, 0) << first_ended->err;
    EXPECT_EQ(second_ended->exit_code, 0) << second_ended->err;

    auto starts = wait_for_app_starts(2);
    ASSERT_EQ(starts.size(), 2u);
    for (const auto& start : starts) EXPECT_EQ(start["version"], "1.0.0");
    EXPECT_EQ(request_count("GET /files/KestroOrdune-1.0.0-Win64.zip 200"), 1) << service_->request_log();
    EXPECT_EQ(instance_version(), "1.0.0");
    EXPECT_FALSE(fs::exists(data_dir_ / "instances" / "snapshot-temp"));
    EXPECT_FALSE(fs::exists(data_dir_ / "instances" / "snapshot-old"));
    EXPECT_EQ(read_settings()["installed_version"], "1.0.0");
}

// The window is 520 by 420 points; a cut failure text leaves Retry and Close at its foot.
constexpr int kButtonX = 260;
constexpr int kRetryY = 356;
constexpr int kCloseY = 388;
constexpr int kStartInstalledAtFootY = 324;

TEST_F(LauncherEndToEnd, LongFailureTextLeavesRetryAndCloseClickable) {
    publish("1.0.0");
    // A digest file 4 KB long: the mismatch text quotes all of it.
    write_file(release_ / "files" / "KestroOrdune-1.0.0-Win64.zip.sha256", std::string(4096, 'a') + "\n");
    write_settings();
    const std::string check = "GET /api/channels/ordune/latest 200";

    auto launcher = start_launcher();
    ASSERT_TRUE(
        wait_until([&] { return service_->requested("GET /files/KestroOrdune-1.0.0-Win64.zip.sha256 200"); }, 30s))
        << service_->request_log() << launcher->err();
    const std::string mismatch = "checksum mismatch: expected " + std::string(4096, 'a');
    ASSERT_TRUE(wait_for_diagnostic(*launcher, mismatch)) << "the whole text is on the diagnostic line";
    ASSERT_FALSE(launcher->wait_for(1s)) << launcher->err();
    screenshot("long-digest");

    click_window(kButtonX, kRetryY);
    EXPECT_TRUE(wait_until([&] { return request_count(check) == 2; }, 30s)) << service_->request_log();
    ASSERT_TRUE(
        wait_until([&] { return request_count("GET /files/KestroOrdune-1.0.0-Win64.zip.sha256 200") == 2; }, 30s));
    ASSERT_TRUE(wait_for_diagnostic(*launcher, mismatch, 2)) << "the retry fails the same way";
    ASSERT_FALSE(launcher->wait_for(1s));
    click_window(kButtonX, kCloseY);
    auto ended = wait_for_exit(*launcher, 60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 0);
    EXPECT_TRUE(app_starts().empty());
}

TEST_F(LauncherEndToEnd, LongFailureTextOfAnUpdateLeavesTheInstalledBuildStartable) {
    seed_instance("1.0.0");
    write_settings({{"installed_version", "1.0.0"}, {"auto_update", true}});
    publish("1.1.0");
    remove_manifest("1.1.0");  // the archive is what this is about
    write_file(release_ / "files" / "KestroOrdune-1.1.0-Win64.zip.sha256", std::string(4096, 'a') + "\n");

    auto launcher = start_launcher();
    ASSERT_TRUE(
        wait_until([&] { return service_->requested("GET /files/KestroOrdune-1.1.0-Win64.zip.sha256 200"); }, 30s))
        << service_->request_log() << launcher->err();
    ASSERT_TRUE(wait_for_diagnostic(*launcher, "checksum mismatch: expected " + std::string(4096, 'a')))
        << launcher->err();
    ASSERT_FALSE(launcher->wait_for(1s)) << launcher->err();
    screenshot("three-buttons");
    click_window(kButtonX, kStartInstalledAtFootY);
    auto launched = expect_launch(*launcher, 60s);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->start["version"], "1.0.0");
    EXPECT_EQ(instance_version(), "1.0.0");
}

}  // namespace
}  // namespace kestro::test
