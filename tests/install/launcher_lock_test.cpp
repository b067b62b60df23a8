// The launcher lock outlives main while a detached install task may still rename in the instance.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "state/launcher_lock.hpp"
#include "support/test_support.hpp"

namespace kestro::test {
namespace {

namespace fs = std::filesystem;

// A window that closes returns from main, and exit() runs the program's
// clean-up while a detached install task is still between its renames. No
// other launcher may have the data folder until that task or the process ends.
TEST(LauncherLock, StaysHeldThroughTheExitWhileADetachedInstallTaskStillRuns) {
    TempDataHome home;
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    LoopbackServer server;
    const std::string zip =
        make_zip({{"kestro-windows-x64-gui.exe", "new build"}, {"ImageJ-win64.exe", "imagej"}}, 0755);
    server.server().Get("/Kestro-Win64.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(zip, "application/zip");
    });
    server.start();
    const fs::path marker = tmp / "renaming";

    auto helper = platform::spawn_process(
        KESTRO_INSTALL_HELPER, {server.url("/Kestro-Win64.zip"), "2.0.0", "exit-before:snapshot", marker.string()});
    ASSERT_TRUE(helper) << helper.error();
    const bool exiting = wait_until([&] { return fs::exists(marker.string() + ".exiting"); });
    std::optional<std::expected<std::optional<platform::FileLock>, std::string>> other;
    if (exiting) other = platform::try_lock_file(state::launcher_lock_path(home.data_dir()));
    ::kill(static_cast<pid_t>(helper->pid()), SIGKILL);
    ASSERT_TRUE(wait_until([&] {
        auto r = helper->try_wait();
        return !r || r->has_value();
    }));

    ASSERT_TRUE(exiting) << "the helper's main returned while its task waited at the rename";
    ASSERT_TRUE(other->has_value()) << other->error();
    EXPECT_FALSE(other->value().has_value()) << "another launcher got the lock while the task could still rename";
    EXPECT_TRUE(platform::try_lock_file(state::launcher_lock_path(home.data_dir())).value())
        << "the process's end gives it back";
}

}  // namespace
}  // namespace kestro::test
