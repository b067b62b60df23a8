// Start-up clean-up of a staged launcher update that was never consumed.
#include <gtest/gtest.h>

#include "self_update/self_update.hpp"
#include "self_update_fixtures.hpp"
#include "state/config.hpp"

namespace kestro::test {
namespace {

class PendingCleanup : public ::testing::Test {
protected:
    state::Config config_with(const fs::path& staged, const std::string& sha256) {
        state::Config c;
        c.installed_version = "1.3.0";
        c.pending_launcher_update = state::PendingLauncherUpdate{"2.2.1", staged, sha256};
        EXPECT_TRUE(state::save_config(c));
        return c;
    }

    void clear_and_check(state::Config& config) {
        self_update::clear_pending_launcher_update(config);
        EXPECT_FALSE(config.pending_launcher_update);
        state::Config saved = state::load_config(state::settings_path());
        EXPECT_FALSE(saved.pending_launcher_update);
        EXPECT_EQ(saved.installed_version, "1.3.0");
    }

    TempDataHome home_;
    TempDir dir_;
};

TEST_F(PendingCleanup, MissingStagedFileOnlyLeavesTheSettings) {
    state::Config config = config_with(dir_ / "gone" / "kestro-launcher-win64.exe", std::string(64, 'a'));
    clear_and_check(config);
}

TEST_F(PendingCleanup, StagedFileFailingItsDigestIsDeleted) {
    fs::path staged = dir_ / "extract" / "kestro-launcher-win64.exe";
    write_file(staged, "new launcher");
    fs::path sibling = dir_ / "extract" / "other.dll";
    write_file(sibling, "kept");
    // The record holds the archive's digest, so the extracted file never matches.
    state::Config config = config_with(staged, sha256_hex("the archive"));
    clear_and_check(config);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(fs::exists(sibling));
}

TEST_F(PendingCleanup, StagedFileMatchingItsDigestAndAStagedDirectoryAreKept) {
    fs::path staged = dir_ / "kestro-launcher-win64.exe";
    write_file(staged, "new launcher");
    state::Config config = config_with(staged, sha256_hex("new launcher"));
    clear_and_check(config);
    EXPECT_TRUE(fs::exists(staged));

    fs::path folder = dir_ / "staged-folder";
    fs::create_directories(folder);
    write_file(folder / "inside", "x");
    config = config_with(folder, std::string(64, 'a'));
    clear_and_check(config);
    EXPECT_TRUE(fs::exists(folder / "inside"));
}

}  // namespace
}  // namespace kestro::test
