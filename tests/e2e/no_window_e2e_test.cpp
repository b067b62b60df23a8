// A display that offers only OpenGL 2.1, and none at all: the user still gets the
// window, or the installed build, or a failure that says why.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "e2e_fixture.hpp"
#include "state/launcher_lock.hpp"

namespace kestro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The failure of a launcher that the service cannot reach, with nothing installed;
// written as its panel comes up.
const std::string kErrorPanelText = "Cannot connect to server";

// A display name that no server answers on this machine.
std::string display_nobody_serves() {
    for (int n = 4242;; ++n) {
        const std::string number = std::to_string(n);
        if (!fs::exists("/tmp/.X11-unix/X" + number) && !fs::exists("/tmp/.X" + number + "-lock")) return ":" + number;
    }
}

class NoWindow : public LauncherEndToEnd {
protected:
    // The launcher's window as a PNG in `file`, once its error panel is up and two
    // grabs in a row agree (a busy machine may draw the panel's frame late).
    void grab_error_panel(RunningProcess& launcher, const fs::path& file) {
        ASSERT_TRUE(wait_for_diagnostic(launcher, kErrorPanelText)) << launcher.err();
        ProcessOptions options;
        options.env = {{"DISPLAY", display_->name()}};
        const fs::path previous = file.string() + ".previous.png";
        for (int grab = 0; grab < 10; ++grab) {
            std::this_thread::sleep_for(grab == 0 ? 700ms : 300ms);
            auto grabbed = run_process("/bin/sh",
                                       {"-c",
                                        "wid=$(xdotool search --sync --name '^Kestro Ordune Launcher$' | head -n1) && "
                                        "import -window \"$wid\" \"$0\"",
                                        file.string()},
                                       options, 20s);
            ASSERT_EQ(grabbed.exit_code, 0) << grabbed.err;
            if (grab > 0 && differing_pixels(previous, file) == "0") return;
            fs::copy_file(file, previous, fs::copy_options::overwrite_existing);
        }
        ADD_FAILURE() << "the window kept changing";
    }

    // ImageMagick counts the pixels that differ ("0" when none does) on standard error.
    static std::string differing_pixels(const fs::path& a, const fs::path& b) {
        return run_process("/bin/sh", {"-c", "compare -metric AE \"$0\" \"$1\" null:", a.string(), b.string()}).err;
    }
};

TEST_F(NoWindow, OnlyOpenGl21GivesTheSameWindowAsOpenGl3) {
    write_settings();
    service_->stop();

    auto modern = start_launcher();
    grab_error_panel(*modern, root_ / "gl3.png");
    modern->send_signal(SIGKILL);
    modern->wait_for(5s);

    auto legacy = start_launcher({}, {}, {{"MESA_GL_VERSION_OVERRIDE", "2.1"}});
    grab_error_panel(*legacy, root_ / "gl21.png");
    expect_window_stays(*legacy, 1s, "opengl-2.1");
    if (HasFatalFailure()) return;

    EXPECT_EQ(differing_pixels(root_ / "gl3.png", root_ / "gl21.png"), "0")
        << "pixels differ between the two renderers";
    EXPECT_TRUE(app_starts().empty());
}

struct NoDisplay {
    const char* name;
    std::optional<std::string> display;
    std::string reason_start;
};

std::vector<NoDisplay> no_displays() {
    return {
        {"unset", std::nullopt, "the window system cannot start (X11: The DISPLAY environment variable is missing)"},
        {"served by nobody", display_nobody_serves(), "the window system cannot start (X11: Failed to open display"}};
}

TEST_F(NoWindow, WithoutAWindowTheInstalledBuildStartsAndStandardErrorSaysWhy) {
    seed_instance("1.0.0");
    write_settings({{"installed_version", "1.0.0"}});
    const std::string settings_before = settings_text();
    std::size_t starts = 0;
    for (const NoDisplay& no_display : no_displays()) {
        SCOPED_TRACE(no_display.name);
        auto launcher = start_launcher({}, {}, {{"DISPLAY", no_display.display}});
        auto ended = wait_for_exit(*launcher, 20s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->exit_code, 0) << ended->err;
        EXPECT_EQ(ended->err.rfind("The window cannot open: " + no_display.reason_start, 0), 0u) << ended->err;
        EXPECT_TRUE(ended->err.ends_with("\nStarted the installed build without a window\n")) << ended->err;
        auto reports = wait_for_app_starts(++starts);
        ASSERT_EQ(reports.size(), starts);
        EXPECT_EQ(reports.back()["version"], "1.0.0");
        EXPECT_EQ(reports.back()["arguments"], nlohmann::json::array({"--display-mode=ordune"}));
    }
    EXPECT_EQ(settings_text(), settings_before) << "started as offline: nothing recorded";
    EXPECT_EQ(request_count("GET /api/channels/ordune/latest 200"), 0) << "no window, no check";
}

// Another launcher holds the lock while it swaps a build in: a start without a
// window looks for the build only once the lock is free, and finds it.
TEST_F(NoWindow, WithoutAWindowTheBuildAnotherLauncherIsSwappingInStartsOnceTheLockIsFree) {
    write_settings();
    std::optional<state::LauncherLock> other;
    other.emplace(data_dir_);
    ASSERT_TRUE(other->try_take());
    auto launcher = start_launcher({}, {}, {{"DISPLAY", std::nullopt}});
    ASSERT_TRUE(wait_for_diagnostic(*launcher, "The window cannot open: ")) << launcher->err();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(launcher->wait_for(0ms)) << "it waits for the lock:\n" << launcher->err();
    seed_instance("1.0.0");
    write_settings({{"installed_version", "1.0.0"}});
    other.reset();

    auto ended = wait_for_exit(*launcher, 20s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 0) << ended->err;
    EXPECT_TRUE(ended->err.ends_with("\nStarted the installed build without a window\n")) << ended->err;
    auto reports = wait_for_app_starts(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back()["version"], "1.0.0");
}

TEST_F(NoWindow, WithoutAWindowOrABuildTheLauncherFailsAndSaysWhy) {
    write_settings();
    for (const NoDisplay& no_display : no_displays()) {
        SCOPED_TRACE(no_display.name);
        auto launcher = start_launcher({}, {}, {{"DISPLAY", no_display.display}});
        auto ended = wait_for_exit(*launcher, 20s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->exit_code, 2);
        EXPECT_EQ(ended->err.rfind("The window cannot open: " + no_display.reason_start, 0), 0u) << ended->err;
        EXPECT_TRUE(ended->err.ends_with(")\nNo Kestro Ordune installation found.\n")) << ended->err;
    }
    auto mockup = start_launcher({"--mockup"}, {}, {{"DISPLAY", std::nullopt}});
    auto ended = wait_for_exit(*mockup, 20s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 2);
    EXPECT_TRUE(ended->err.ends_with(")\nThe mockup needs its window.\n")) << ended->err;
    EXPECT_TRUE(app_starts().empty());
    EXPECT_FALSE(fs::exists(data_dir_ / "instances"));
}

// The display opens but offers no OpenGL at all, so the window fails only after the
// check has begun (it starts once the display is open): nothing is installed, the
// download in flight is dropped, and the failure is the one of any start without a window.
TEST_F(NoWindow, ADisplayWithoutOpenGlInstallsNothingAndSaysWhy) {
    publish("1.0.0");
    write_settings();
    const std::string settings_before = settings_text();
    fs::create_directories(root_ / "no-gl");
    VirtualDisplay no_gl(root_ / "no-gl", "-extension GLX");
    ASSERT_FALSE(no_gl.name().empty()) << "Xvfb did not start";

    auto launcher = start_launcher({}, {}, {{"DISPLAY", no_gl.name()}});
    auto ended = wait_for_exit(*launcher, 20s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 2) << ended->err;
    EXPECT_NE(ended->err.find("The window cannot open: no OpenGL window can be made ("), std::string::npos)
        << ended->err;
    EXPECT_TRUE(ended->err.ends_with(")\nNo Kestro Ordune installation found.\n")) << ended->err;
    EXPECT_FALSE(fs::exists(data_dir_ / "instances"));
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(data_dir_ / "downloads") || fs::is_empty(data_dir_ / "downloads", ec))
        << "no archive is left";
    EXPECT_EQ(settings_text(), settings_before);
    EXPECT_TRUE(app_starts().empty());
}

}  // namespace
}  // namespace kestro::test
