// Data directory and instance layout.
#include <gtest/gtest.h>

#include "state/paths.hpp"
#include "support/test_support.hpp"

namespace kestro::state {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Pins where data_dir points for different environments and what is_installed accepts there. Each
// test sets the variables through ScopedEnv before asking, and settings_path and instance_dir are
// then derived from the folder data_dir returns.
TEST(DataDir, UsesXdgDataHomeWhenSet) {
    TempDir dir;
    ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
    EXPECT_EQ(data_dir(), dir.path() / "KestroLauncher");
    EXPECT_EQ(settings_path(data_dir()), dir.path() / "KestroLauncher" / "settings.json");
    EXPECT_EQ(instance_dir(data_dir()), dir.path() / "KestroLauncher" / "instances" / "snapshot");
}

TEST(DataDir, FallsBackToHomeThenToCurrentDirectory) {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    {
        // Limited to this block, so that the next part can run with HOME absent.
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(data_dir(), fs::path("/home/someone/.local/share/KestroLauncher"));
    }
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(settings_path(data_dir()), fs::path(".") / "KestroLauncher" / "settings.json");
    // A relative XDG_DATA_HOME is ignored, not resolved. With HOME absent too, the result is the
    // current directory again.
    ScopedEnv relative("XDG_DATA_HOME", "relative/dir");
    EXPECT_EQ(data_dir(), fs::path(".") / "KestroLauncher");
}

TEST(IsInstalled, TrueOnlyForADirectory) {
    TempDir dir;
    ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
    fs::path instances = dir.path() / "KestroLauncher" / "instances";
    EXPECT_FALSE(is_installed(data_dir()));
    fs::create_directories(instances);
    // A regular file under the instance's name must not count. It is removed below, since a folder
    // cannot be created over it.
    test::write_file(instances / "snapshot", "not a directory");
    EXPECT_FALSE(is_installed(data_dir()));
    fs::remove(instances / "snapshot");
    fs::create_directory(instances / "snapshot");
    EXPECT_TRUE(is_installed(data_dir())) << "an empty instance directory still counts";
}

}  // namespace
}  // namespace kestro::state
