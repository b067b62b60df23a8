// The real executable: the settings warning and exit status in window mode.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdlib>

#include "support/test_support.hpp"

namespace kestro {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The data home points at a temporary directory and stderr goes to a file there, so the test reads
// exactly what the launcher printed.
TEST(LauncherProcess, BrokenSettingsPrintTheWarningAndStartUpGoesOn) {
    TempDir dir;
    auto settings = dir / "KestroLauncher" / "settings.json";
    // Well-formed JSON, but a number where auto_update needs a boolean, so the launcher rejects
    // the settings and must name the file.
    write_file(settings, "{\"auto_update\": 1}");
    // No display and nothing installed: the window cannot open and nothing can start.
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME='" + dir.path().string() + "' '" +
                          KESTRO_LAUNCHER_BINARY + "' 2>'" + (dir / "stderr.txt").string() + "'";
    // std::system returns a wait status, so WIFEXITED has to hold before WEXITSTATUS means
    // anything.
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::string err = read_file(dir / "stderr.txt");
    std::string expected_start = "Warning: Failed to parse config at " + settings.string() + ": ";
    // Searching from position 0 makes rfind a prefix test: the warning must be the first output.
    EXPECT_EQ(err.rfind(expected_start, 0), 0u) << err;
    EXPECT_NE(err.find(", using defaults\nThe window cannot open: "), std::string::npos) << err;
    EXPECT_EQ(read_file(settings), "{\"auto_update\": 1}") << "the broken file stays until the next save";
}

TEST(LauncherProcess, RestoresAnInstanceLeftOnlyInItsBackup) {
    TempDir dir;
    auto instances = dir / "KestroLauncher" / "instances";
    // There is a snapshot-old folder and no snapshot, so the build is reachable only through its
    // backup.
    write_file(instances / "snapshot-old" / "kestro-windows-x64-gui.exe", "old build");
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME='" + dir.path().string() + "' '" +
                          KESTRO_LAUNCHER_BINARY + "' 2>/dev/null";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(read_file(instances / "snapshot" / "kestro-windows-x64-gui.exe"), "old build");
    // The backup must be gone as well: it is moved into place, not copied.
    EXPECT_FALSE(std::filesystem::exists(instances / "snapshot-old"));
}

}  // namespace
}  // namespace kestro
