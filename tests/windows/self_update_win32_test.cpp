// The self-update child for real: the launcher started in child mode replaces a
// running program in a folder named with "José" and "中", which Windows locks
// while it runs, and relaunches it with the same arguments.
#include <gtest/gtest.h>

#include "lane_programs.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "state/config.hpp"
#include "state/paths.hpp"
#include "support/files.hpp"
#include "support/waiting.hpp"

namespace kestro::self_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChildMode : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::remove_tree(state::data_dir()));
        test::copy_helper(target_);
        // The new build: the same program with bytes of its own appended.
        new_build_ = test::read_file(target_) + "new build";
        test::write_file(staging_ / "extract" / "kestro-launcher-win64.exe", new_build_);
        state::Config config;
        config.pending_launcher_update = pending_;
        config.launcher_update_retry_after = 1000;
        ASSERT_TRUE(state::save_config_to(config, state::settings_path(state::data_dir())));
        test::copy_helper(state::instance_dir(state::data_dir()) / "kestro-windows-x64-gui.exe");
    }
    void TearDown() override { (void)platform::remove_tree(state::data_dir()); }

    // A parent that has already ended: the child goes straight to the swap.
    std::uint32_t ended_parent() {
        auto parent = platform::spawn_process(test::program_dir() / L"lane_helper.exe", {"exit", "0"});
        EXPECT_TRUE(parent && test::wait_for(*parent));
        return parent ? parent->pid() : 0;
    }

    // The real launcher in child mode; its exit status.
    std::optional<platform::ExitInfo> run_child(std::uint32_t parent) {
        std::vector<std::string> args = {"--self-update",
                                         "--target",
                                         platform::path_argument(target_),
                                         "--staging",
                                         platform::path_argument(staging_),
                                         "--parent",
                                         std::to_string(parent),
                                         "--relaunch"};
        args.insert(args.end(), relaunch_.begin(), relaunch_.end());
        auto child = platform::spawn_process(test::program_dir() / L"kestro-launcher.exe", args);
        EXPECT_TRUE(child) << child.error();
        if (!child) return std::nullopt;
        return test::wait_for(*child, 60s);
    }

    std::string log() const { return test::read_file(state::data_dir() / "self-update.log"); }

    test::TempDir dir_;
    const fs::path target_ = dir_ / "Kestro Launcher 中" / "kestro-launcher.exe";
    const fs::path staging_ = dir_ / "kestro-launcher-update-2.3.0-42";
    const std::vector<std::string> relaunch_ = {"--mode", "kestro", "two words", "José"};
    const state::PendingLauncherUpdate pending_{"2.3.0", staging_ / "artifact.zip", std::string(64, 'a')};
    std::string new_build_;
};

TEST_F(ChildMode, ReplacesARunningTargetOnceItExitsAndRelaunchesIt) {
    // The target outlives the parent by two seconds: the retries wait it out.
    auto running = platform::spawn_process(target_, {"hold", "2000"});
    ASSERT_TRUE(running) << running.error();
    auto info = run_child(ended_parent());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->code, 0u) << log();

    EXPECT_EQ(test::read_file(target_), new_build_);
    ASSERT_TRUE(test::wait_until([&] { return !test::recorded_args(target_).empty(); }));
    EXPECT_EQ(test::recorded_args(target_), relaunch_) << "relaunched with the same arguments";
    const state::Config after = state::load_config(state::settings_path(state::data_dir()));
    EXPECT_FALSE(after.pending_launcher_update);
    EXPECT_FALSE(after.launcher_update_retry_after);
    EXPECT_NE(log().find("child: applied update to " + platform::path_text(target_)), std::string::npos) << log();
    EXPECT_TRUE(test::wait_for(*running));
}

TEST_F(ChildMode, ATargetThatNeverFreesGivesTheCooldownAndKeepsThePendingRecord) {
    auto running = platform::spawn_process(target_, {"hold", "14000"});
    ASSERT_TRUE(running) << running.error();
    const std::int64_t before = platform::unix_seconds_now();
    auto info = run_child(ended_parent());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->code, 1u) << log();

    EXPECT_NE(test::read_file(target_), new_build_);
    const state::Config after = state::load_config(state::settings_path(state::data_dir()));
    EXPECT_EQ(after.pending_launcher_update, pending_);
    ASSERT_TRUE(after.launcher_update_retry_after);
    EXPECT_GE(*after.launcher_update_retry_after, before + 3600);
    EXPECT_LE(*after.launcher_update_retry_after, platform::unix_seconds_now() + 3600);
    EXPECT_NE(log().find("child: apply failed: Failed to replace"), std::string::npos) << log();
    EXPECT_NE(log().find("(os error 5)"), std::string::npos) << log();
    // The parent is gone, so the child starts the installed application itself.
    const fs::path app = state::instance_dir(state::data_dir()) / "kestro-windows-x64-gui.exe";
    ASSERT_TRUE(test::wait_until([&] { return !test::recorded_args(app).empty(); }));
    EXPECT_EQ(test::recorded_args(app), std::vector<std::string>{"--display-mode=ordune"});
    EXPECT_TRUE(test::wait_for(*running));
}

}  // namespace
}  // namespace kestro::self_update
