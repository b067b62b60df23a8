// Fixtures of the Windows lane's tests.
#include "lane_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace kestro::test {

namespace fs = std::filesystem;

// Gives the tests scratch folders, whole-file reads and writes, copies of the helper program and
// bounded waits. Setup steps that fail throw, while reads and waits report failure through an
// empty or false result that the test then checks. A test copies the helper, starts it, waits with
// one of the polling functions and then decodes the file the helper left beside itself.
TempDir::TempDir() {
    // Together with the process id this keeps folders apart: process 4120 gets "4120-0", then
    // "4120-1", and parallel test processes differ in the first number.
    static std::atomic<int> counter{0};
    path_ = platform::temp_dir() / platform::path_from_utf8(fmt::format("kestro test José 中 {}-{}",
                                                                        platform::current_process_id(), counter++));
    (void)platform::remove_tree(path_);
    // A throw here means the destructor never runs, so no half-made fixture reaches a test.
    if (auto made = platform::create_directories(path_); !made) throw std::runtime_error(made.error());
}

TempDir::~TempDir() { (void)platform::remove_tree(path_); }

std::string read_file(const fs::path& path) {
    auto file = platform::open_for_reading(path);
    if (!file) return {};
    std::string content(static_cast<std::size_t>(file->size()), '\0');
    auto got = file->read_at(0, content.data(), content.size());
    // Trims to the bytes actually read; a failed read gives "", the same as a missing or empty
    // file.
    content.resize(got ? *got : 0);
    return content;
}

void write_file(const fs::path& path, std::string_view content) {
    // A bare file name has no parent to create. A failure here is not reported at once but shows
    // when the file can't be created.
    if (path.has_parent_path()) (void)platform::create_directories(path.parent_path());
    auto file = platform::create_file_no_follow(path);
    if (!file) throw std::runtime_error(file.error());
    if (auto written = file->write_all(content.data(), content.size()); !written) {
        throw std::runtime_error(written.error());
    }
    // Closing is checked too, so a failure reported only at that point still stops the test.
    if (auto closed = file->close(); !closed) throw std::runtime_error(closed.error());
}

fs::path program_dir() { return platform::current_executable_path().value().parent_path(); }

void copy_helper(const fs::path& path) {
    if (path.has_parent_path()) (void)platform::create_directories(path.parent_path());
    auto copied = platform::copy_file_overwrite(program_dir() / L"lane_helper.exe", path);
    if (!copied) throw std::runtime_error(copied.error());
}

std::vector<std::string> recorded_args(const fs::path& program) {
    fs::path file = program;
    file += L".args";
    const std::string all = read_file(file);
    std::vector<std::string> args;
    std::size_t start = 0;
    // Each NUL ends an argument, so empty ones survive: "a\0\0" gives "a" from 0 to 1, then "" at
    // 2. An empty record gives no arguments.
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::optional<platform::ExitInfo> wait_for(platform::ChildProcess& child, std::chrono::milliseconds timeout) {
    const auto deadline = platform::monotonic_now() + timeout;
    while (platform::monotonic_now() < deadline) {
        auto r = child.try_wait();
        // A failed query and a timeout both return nothing, so the caller can't tell them apart.
        if (!r) return std::nullopt;
        // The outer value is the query's success, the inner one is set once the process has ended.
        if (*r) return **r;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = platform::monotonic_now() + timeout;
    while (platform::monotonic_now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look catches a condition that came true during the final sleep, and means a zero
    // timeout still tests once.
    return done();
}

void end_processes_of(const std::filesystem::path& program) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                       entry.th32ProcessID);
        if (process == nullptr) continue;
        wchar_t image[MAX_PATH * 2];
        DWORD size = MAX_PATH * 2;
        std::error_code error;
        if (::QueryFullProcessImageNameW(process, 0, image, &size) &&
            std::filesystem::equivalent(std::filesystem::path(image), program, error)) {
            ::TerminateProcess(process, 1);
            ::WaitForSingleObject(process, 10000);
        }
        ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
}

}  // namespace kestro::test
