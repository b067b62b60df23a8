// The launcher in window mode on the lane, which has no window: one line on
// standard error that names the reason, and status 0; started without a standard
// error (from its icon), the line is kept in launcher.log.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "lane_support.hpp"
#include "state/paths.hpp"

namespace kestro {
namespace {

struct LauncherRun {
    DWORD code = 0;
    std::string err;
};

// Starts the launcher with its standard error on a pipe (the platform layer
// sends a child's streams to the null device).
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
    char buffer[512];
    DWORD got = 0;
    while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) run.err.append(buffer, got);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::GetExitCodeProcess(info.hProcess, &run.code);
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    ::CloseHandle(read_end);
    return run;
}

TEST(LauncherOnTheLane, WindowModeEndsWithOneLineAndStatusZero) {
    for (const wchar_t* arguments : {L"", L"--mode imagej", L"--mockup"}) {
        SCOPED_TRACE(platform::path_text(arguments));
        const LauncherRun run = run_launcher(arguments);
        EXPECT_EQ(run.code, 0u);
        EXPECT_EQ(run.err, "The window cannot open: this build has no window system (a test build)\r\n")
            << "one line, ended the Windows way";
    }
}

TEST(LauncherOnTheLane, WithoutAStandardErrorItsLineIsKeptInLauncherLog) {
    // As started from its icon: a GUI-subsystem program with no standard handles at all.
    const std::filesystem::path log = state::data_dir() / "launcher.log";
    (void)platform::remove_file(log);  // usually there is none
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
    EXPECT_NE(kept.find(fmt::format(" {}] The window cannot open: this build has no window system (a test build)\n",
                                    info.dwProcessId)),
              std::string::npos)
        << kept;
}

}  // namespace
}  // namespace kestro
