// The sample build's programs: what they report about how they were started.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_runner.hpp"
#include "support/test_support.hpp"
#include "support/virtual_display.hpp"
#include "tool_helpers.hpp"

namespace kestro::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Starts the sample build's programs from a private copy and checks what they print and what they
// append to a log of one JSON object per line. The fixture copies the build, sets its version and
// makes a separate working directory; start() runs a program to its end and log_lines() parses the
// log afterwards. The window test starts its program directly instead, because it has to search
// for the window while the program still runs.
class SampleApp : public ::testing::Test {
protected:
    void SetUp() override {
        // A copy, because tests rewrite or delete version.txt and the original build is used by
        // each of them.
        fs::copy(kSampleBuild, bundle_, fs::copy_options::recursive);
        write_file(bundle_ / "version.txt", "3.1.4\n");
        fs::create_directories(cwd_);
    }

    ProcessResult start(const std::string& exe, const std::vector<std::string>& args,
                        std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
        ProcessOptions options;
        options.cwd = cwd_;
        options.env = {{"XDG_STATE_HOME", (dir_ / "state").string()}, {"KESTRO_SAMPLE_APP_SECONDS", "0"}};
        // The caller's entries follow the defaults. The test of the log's place gives
        // XDG_STATE_HOME again and counts on its own value taking effect.
        options.env.insert(options.env.end(), env.begin(), env.end());
        return run_process(bundle_ / exe, args, options);
    }

    static std::vector<json> log_lines(const fs::path& log) {
        std::vector<json> lines;
        std::istringstream in(read_file(log));
        // A line that is not complete JSON makes parse throw, which fails the test.
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
        return lines;
    }

    TempDir dir_;
    fs::path bundle_ = dir_ / "bundle";
    // The space in the name shows whether the directory is reported whole.
    fs::path cwd_ = dir_ / "somewhere else";
    fs::path log_ = dir_ / "state" / "kestro-sample-app.log";
};

TEST_F(SampleApp, ReportsWhichBuildStartedWithWhichArgumentsInWhichDirectory) {
    struct Case {
        const char* exe;
        std::vector<std::string> args;
        const char* build;
    };
    // The last row passes an argument with a space and an empty one; both must arrive as they are,
    // neither split nor dropped.
    std::vector<Case> cases = {
        {"kestro-windows-x64-gui.exe", {"--display-mode=ordune"}, "Kestro Ordune sample build"},
        {"ImageJ-win64.exe", {}, "ImageJ sample build"},
        {"kestro-windows-x64-gui.exe", {"two words", ""}, "Kestro Ordune sample build"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.exe);
        auto r = start(c.exe, c.args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with(std::string(c.build) + " 3.1.4 started\n")) << r.out;
        EXPECT_NE(r.out.find("Working directory: " + cwd_.string()), std::string::npos) << r.out;

        // One more line per start, the newest last.
        auto lines = log_lines(log_);
        // The rows share one log, so after the row with index i it holds i + 1 lines. A program
        // that overwrote the log would fail at the second row.
        ASSERT_EQ(lines.size(), i + 1);
        const json& line = lines.back();
        EXPECT_EQ(line["build"], c.build);
        EXPECT_EQ(line["version"], "3.1.4");
        EXPECT_EQ(line["executable"], c.exe);
        // Compared as a JSON array, so a start without arguments must log [] and not null.
        EXPECT_EQ(line["arguments"], json(c.args));
        EXPECT_EQ(line["working_directory"], cwd_.string());
        EXPECT_TRUE(line["pid"].is_number_integer());
    }
}

TEST_F(SampleApp, LogsBelowHomeWithoutAnAbsoluteStateHomeAndSaysWhenTheVersionIsUnknown) {
    fs::remove(bundle_ / "version.txt");
    fs::path home = dir_ / "home";
    // No value stands for an unset variable. A relative path has to be treated the same way, and
    // both must lead to the folder below HOME.
    for (std::optional<std::string> state :
         {std::optional<std::string>{}, std::optional<std::string>{"relative/state"}}) {
        SCOPED_TRACE(state.value_or("(unset)"));
        auto r = start("ImageJ-win64.exe", {}, {{"XDG_STATE_HOME", state}, {"HOME", home.string()}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto lines = log_lines(home / ".local" / "state" / "kestro-sample-app.log");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["version"], "unknown");
    }
    // The relative path would have been resolved against the working directory, so a folder here
    // would show that it was used after all.
    EXPECT_FALSE(fs::exists(cwd_ / "relative"));
}

TEST_F(SampleApp, OpensAWindowNamingTheBuildWhenADisplayIsPresent) {
    if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed";
    // A screen of its own: on one shared with tests whose windows come and go, a
    // search walks windows that vanish under it and fails (BadWindow).
    VirtualDisplay display(dir_.path());
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start (scripts/setup installs it)";
    ProcessOptions options;
    options.cwd = cwd_;
    // The GL driver keeps allocations until the process ends; they are not the program's.
    options.env = {{"DISPLAY", display.name()},
                   {"XDG_STATE_HOME", (dir_ / "state").string()},
                   {"KESTRO_SAMPLE_APP_SECONDS", "6"},
                   {"ASAN_OPTIONS", "detect_leaks=0"}};
    // One attempt: the window found by its name while it is up, then the program's end.
    auto attempt = [&](ProcessResult& search) {
        RunningProcess app(bundle_ / "kestro-windows-x64-gui.exe", {"--display-mode=ordune"}, options);
        // Searched by time, not by count: on a loaded machine a search can take long.
        const bool seen = wait_until(
            [&] {
                search = run_process("/usr/bin/xdotool", {"search", "--name", "Kestro Ordune sample build 3.1.4"},
                                     ProcessOptions{.cwd = {}, .env = {{"DISPLAY", display.name()}}});
                return search.exit_code == 0 && !search.out.empty();
            },
            30s, 25ms);
        return std::pair{seen, app.wait_for(30s)};
    };
    ProcessResult search;
    auto [seen, ended] = attempt(search);
    // Under a heavily loaded machine the software GL driver has been seen to refuse
    // a context once; what the program says about it is kept in the message below.
    std::string first_err;
    if (!seen && ended && ended->err.find("no window could be opened") != std::string::npos) {
        first_err = ended->err;
        std::error_code ec;
        fs::remove(dir_ / "state" / "kestro-sample-app.log", ec);  // the second run logs its own line
        std::tie(seen, ended) = attempt(search);
    }
    ASSERT_TRUE(ended) << "the window did not close by itself";
    EXPECT_TRUE(seen) << "no window named for the build; the program said: " << ended->err
                      << "; the last search ended with " << search.exit_code << ": " << search.err;
    if (!first_err.empty()) std::cerr << "first attempt: " << first_err;
    EXPECT_EQ(ended->exit_code, 0) << ended->err;
    EXPECT_EQ(log_lines(dir_ / "state" / "kestro-sample-app.log").size(), 1u);
}

}  // namespace
}  // namespace kestro::test
