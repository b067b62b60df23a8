// Starting the installed application: real processes from shell scripts named
// like the application's executables.
#include "install/launch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace kestro::install {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::wait_until;

// A script that records its pid, arguments and working directory, then waits for
// `release` to appear before it writes "done": so it is still running when launch returns.
void write_app(const fs::path& path, const fs::path& record, const fs::path& release) {
    // The three header lines go to a .tmp file that is renamed into place, so a test that sees the
    // record can read them whole. "done" is appended later, in a second step. The wait is bounded
    // at 400 turns of 0.05 s, about 20 s, so a script whose test failed early still ends by
    // itself.
    test::write_file(path, fmt::format("#!/bin/sh\n"
                                       "echo \"pid $$\" > '{0}.tmp'\n"
                                       "echo \"args $# [$*]\" >> '{0}.tmp'\n"
                                       "echo \"pwd $(pwd)\" >> '{0}.tmp'\n"
                                       "mv '{0}.tmp' '{0}'\n"
                                       "i=0; while [ ! -e '{1}' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                                       "echo done >> '{0}'\n",
                                       record.string(), release.string()));
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Moves the whole process into a directory for one scope. The destructor also runs when a failed
// ASSERT returns from the test, so later tests start from the old directory.
class CurrentDirectory {
public:
    // The old path is saved in the initializer, before the body changes directory; the other way
    // round it would save the new one.
    explicit CurrentDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~CurrentDirectory() { fs::current_path(old_); }

private:
    fs::path old_;
};

TEST(LaunchApplication, StartsTheExecutableOfTheLaunchModeAndDoesNotWaitForIt) {
    struct Case {
        const char* name;
        bool launch_mode;
        const char* started;
        // The script's own echo format: the argument count, then the arguments in brackets.
        const char* args;
    };
    const Case cases[] = {
        {"normal mode", false, APPLICATION_EXECUTABLE, "args 1 [--display-mode=ordune]"},
        {"ImageJ mode", true, IMAGEJ_EXECUTABLE, "args 0 []"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir instance;
        TempDir cwd;
        // Declared after cwd, so it is destroyed first and the process has left the directory
        // before cwd goes.
        CurrentDirectory in(cwd.path());
        // Both are present: the mode alone decides which one starts.
        write_app(instance / APPLICATION_EXECUTABLE, instance / "app.record", instance / "release");
        // Both scripts wait for the same release file, so one write ends whichever was started.
        write_app(instance / IMAGEJ_EXECUTABLE, instance / "imagej.record", instance / "release");
        fs::path record = instance / (c.launch_mode ? "imagej.record" : "app.record");
        fs::path other = instance / (c.launch_mode ? "app.record" : "imagej.record");

        ASSERT_TRUE(launch_application(instance.path(), c.launch_mode));

        // The rename makes existence enough here: the pid, args and pwd lines are already in the
        // file.
        ASSERT_TRUE(wait_until([&] { return fs::exists(record); }));
        std::string text = test::read_file(record);
        EXPECT_NE(text.find(c.args), std::string::npos) << text;
        // canonical() resolves symbolic links in the temporary path, so the comparison is with the
        // physical directory.
        EXPECT_NE(text.find(fmt::format("pwd {}\n", fs::canonical(cwd.path()).string())), std::string::npos)
            << "the application inherits the launcher's working directory: " << text;
        unsigned pid = 0;
        // The pattern matches from the start of the text, so the pid must stay the script's first
        // line.
        ASSERT_EQ(std::sscanf(text.c_str(), "pid %u", &pid), 1);
        // The release file does not exist yet, so a script that was started properly is still in
        // its wait loop.
        EXPECT_TRUE(platform::process_is_running(pid)) << "launch returned while the application runs";
        EXPECT_EQ(text.find("done"), std::string::npos);

        // The script tests only for existence, so an empty file is enough. Waiting for "done" also
        // keeps the instance in place until the script has made its last write.
        test::write_file(instance / "release", "");
        EXPECT_TRUE(wait_until([&] { return test::read_file(record).find("done") != std::string::npos; }));
        EXPECT_FALSE(fs::exists(other)) << "only one executable is started";
    }
}

TEST(LaunchApplication, InheritsTheEnvironment) {
    TempDir instance;
    // Set before the launch, because a process receives its environment when it is started.
    test::ScopedEnv marker("KESTRO_LAUNCH_TEST", "inherited value");
    test::write_file(instance / APPLICATION_EXECUTABLE,
                     fmt::format("#!/bin/sh\necho \"$KESTRO_LAUNCH_TEST\" > '{0}.tmp'; mv '{0}.tmp' '{0}'\n",
                                 (instance / "env").string()));
    fs::permissions(instance / APPLICATION_EXECUTABLE, fs::perms::owner_all);

    ASSERT_TRUE(launch_application(instance.path(), false));

    ASSERT_TRUE(wait_until([&] { return fs::exists(instance / "env"); }));
    EXPECT_EQ(test::read_file(instance / "env"), "inherited value\n");
}

TEST(LaunchApplication, AnExecutableLeftWithoutItsExecuteBitIsGivenItAndStarts) {
    TempDir instance;
    const fs::path exe = instance / APPLICATION_EXECUTABLE;
    write_app(exe, instance / "app.record", instance / "release");
    // The release file is there beforehand, so the script skips its wait and ends at once.
    test::write_file(instance / "release", "");
    // Takes away the execute bit that write_app set, leaving mode 0640. The launch must turn this
    // into 0740; the exact comparison below would also catch a bit added for the group or others.
    fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    auto launched = launch_application(instance.path(), false);

    ASSERT_TRUE(launched) << launched.error();
    EXPECT_TRUE(wait_until([&] { return fs::exists(instance / "app.record"); }));
    EXPECT_EQ(fs::status(exe).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_read)
        << "only the owner's execute bit is added";
}

TEST(LaunchApplication, MissingExecutableIsNotFoundAndTheOtherOneIsNotTried) {
    TempDir instance;
    // Only the executable of the other mode exists, so a fallback to it would leave a record
    // behind.
    write_app(instance / IMAGEJ_EXECUTABLE, instance / "imagej.record", instance / "release");
    test::write_file(instance / "release", "");

    auto missing = launch_application(instance.path(), false);

    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), fmt::format("Executable not found: {}", (instance / APPLICATION_EXECUTABLE).string()));
    // The same error in the other mode, this time with the whole instance directory absent.
    EXPECT_EQ(launch_application(instance / "absent", true).error(),
              fmt::format("Executable not found: {}", (instance / "absent" / IMAGEJ_EXECUTABLE).string()));
    // A script started by mistake would write its record after the call returned, so it gets a
    // moment before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(instance / "imagej.record"));
}

TEST(LaunchApplication, SomethingThatCannotRunFailsToLaunch) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a directory of that name", [](const fs::path& p) { fs::create_directories(p); }},
        {"an executable file in no known format",
         [](const fs::path& p) {
             // The text holds a zero byte, at which a string built from the pointer alone would
             // end. Passing the size keeps the bytes after it, and the minus one drops the
             // literal's terminator.
             static const char kJunk[] = "MZ\x90\x00\x03 not a program here";
             test::write_file(p, std::string(kJunk, sizeof kJunk - 1));
             // With the execute bit set, the content and not the permission is what stops the
             // start.
             fs::permissions(p, fs::perms::owner_all);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir instance;
        fs::path exe = instance / APPLICATION_EXECUTABLE;
        c.make(exe);

        auto failed = launch_application(instance.path(), false);

        // The failure has to come back from the call itself, although a successful launch does not
        // wait for the application.
        ASSERT_FALSE(failed);
        // The system's wording is not fixed here: the test asks for the exact prefix and for some
        // text after it.
        std::string prefix = fmt::format("Failed to launch {}: ", exe.string());
        EXPECT_TRUE(failed.error().starts_with(prefix)) << failed.error();
        EXPECT_GT(failed.error().size(), prefix.size()) << "the system error is named";
    }
}

}  // namespace
}  // namespace kestro::install
