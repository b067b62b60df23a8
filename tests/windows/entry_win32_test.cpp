// The launcher in window mode on the lane, which has no window: it starts the
// installed build, or says why it cannot, on standard error and in a message box,
// and ends with status 2; started without a standard error (from its icon), its
// lines are kept in launcher.log.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "install/launch.hpp"
#include "lane_support.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "state/paths.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

struct LauncherRun {
    DWORD code = 0;
    std::string err;
    std::string box_title;  // of the message box the test closed, if one came up
    std::string box_text;
};

std::string window_text(HWND window) {
    wchar_t text[1024] = {};
    ::GetWindowTextW(window, text, 1024);
    return platform::path_text(text);
}

// A visible top-level window of the process, with the longest text among its
// static controls (the message), closed through its OK button.
struct BoxSearch {
    DWORD pid;
    HWND box = nullptr;
};

BOOL CALLBACK find_box(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<BoxSearch*>(param);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner != search->pid || !::IsWindowVisible(window)) return TRUE;
    search->box = window;
    return FALSE;
}

BOOL CALLBACK longest_static_text(HWND child, LPARAM param) {
    wchar_t class_name[32] = {};
    ::GetClassNameW(child, class_name, 32);
    auto* longest = reinterpret_cast<std::string*>(param);
    if (::lstrcmpiW(class_name, L"Static") == 0) {
        std::string text = window_text(child);
        if (text.size() > longest->size()) *longest = text;
    }
    return TRUE;
}

// Starts the launcher with its standard error on a pipe (the platform layer
// sends a child's streams to the null device), and answers its message box.
LauncherRun run_launcher(std::wstring arguments) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    EXPECT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = write_end;
    const std::wstring program = (test::program_dir() / L"kestro-launcher.exe").native();
    std::wstring line = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION info{};
    LauncherRun run;
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &info)) {
        const DWORD error = ::GetLastError();
        ADD_FAILURE() << "cannot start the launcher: " << platform::error_text(static_cast<int>(error));
        return run;
    }
    ::CloseHandle(write_end);
    std::thread reader([&] {
        char buffer[512];
        DWORD got = 0;
        while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) run.err.append(buffer, got);
    });
    // The box waits for the user; the test reads it and presses OK.
    for (int polls = 0; ::WaitForSingleObject(info.hProcess, 50) == WAIT_TIMEOUT; ++polls) {
        BoxSearch search{info.dwProcessId};
        ::EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
        if (search.box && run.box_title.empty()) {
            run.box_title = window_text(search.box);
            ::EnumChildWindows(search.box, longest_static_text, reinterpret_cast<LPARAM>(&run.box_text));
            ::PostMessageW(search.box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        }
        if (polls == 600) {
            ADD_FAILURE() << "the launcher still runs after 30 s";
            ::TerminateProcess(info.hProcess, 99);
        }
    }
    reader.join();
    ::GetExitCodeProcess(info.hProcess, &run.code);
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    ::CloseHandle(read_end);
    return run;
}

class LauncherOnTheLane : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::remove_tree(state::data_dir())); }
    void TearDown() override { (void)platform::remove_tree(state::data_dir()); }
};

constexpr const char* kReason = "The window cannot open: this build has no window system (a test build)";

TEST_F(LauncherOnTheLane, WithoutABuildTheFailureGoesToStandardErrorAndAMessageBoxAndTheStatusIsTwo) {
    struct Case {
        const wchar_t* arguments;
        std::string failure;
    };
    for (const Case& c : {Case{L"", "No Kestro Ordune installation found."},
                          Case{L"--mode imagej", "No Kestro Ordune installation found."},
                          Case{L"--mockup", "The mockup needs its window."}}) {
        SCOPED_TRACE(platform::path_text(c.arguments));
        const LauncherRun run = run_launcher(c.arguments);
        EXPECT_EQ(run.code, 2u);
        EXPECT_EQ(run.err, std::string(kReason) + "\r\n" + c.failure + "\r\n") << "lines ended the Windows way";
        EXPECT_EQ(run.box_title, "Kestro Ordune Launcher");
        EXPECT_EQ(run.box_text,
                  "The launcher's window cannot open: this build has no window system (a test "
                  "build).\n\n" +
                      c.failure);
    }
}

TEST_F(LauncherOnTheLane, WithABuildItStartsWithoutAWindowAndWithoutABox) {
    const fs::path application = state::instance_dir(state::data_dir()) / install::APPLICATION_EXECUTABLE;
    test::copy_helper(application);
    const LauncherRun run = run_launcher(L"");
    EXPECT_EQ(run.code, 0u);
    EXPECT_EQ(run.err, std::string(kReason) + "\r\nStarted the installed build without a window\r\n");
    EXPECT_EQ(run.box_title, "") << "nothing to tell the user";
    // The build starts detached: its record comes when it has run.
    EXPECT_TRUE(test::eventually([&] { return !test::recorded_args(application).empty(); }));
    EXPECT_EQ(test::recorded_args(application), std::vector<std::string>{"--display-mode=ordune"});
}

TEST_F(LauncherOnTheLane, WithoutAStandardErrorItsLinesAreKeptInLauncherLog) {
    // As started from its icon: a GUI-subsystem program with no standard handles at all.
    test::copy_helper(state::instance_dir(state::data_dir()) / install::APPLICATION_EXECUTABLE);
    const fs::path log = state::data_dir() / "launcher.log";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    const std::wstring program = (test::program_dir() / L"kestro-launcher.exe").native();
    std::wstring line = L"\"" + program + L"\"";
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(
        ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    EXPECT_EQ(code, 0u);
    const std::string kept = test::read_file(log);
    EXPECT_NE(kept.find(fmt::format(" {}] {}\n", info.dwProcessId, kReason)), std::string::npos) << kept;
}

}  // namespace
}  // namespace kestro
