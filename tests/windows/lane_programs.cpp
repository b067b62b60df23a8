// The lane's helper program and the processes the tests end.
#include "lane_programs.hpp"

#include <stdexcept>

#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include "platform/files.hpp"
#include "support/files.hpp"

namespace kestro::test {

namespace fs = std::filesystem;

// Puts a runnable copy of lane_helper.exe at `path`, replacing a file already there. A failure
// throws, as there is no result to check.
void copy_helper(const fs::path& path) {
    // The result can be dropped: without the folder the copy below fails and reports it.
    if (path.has_parent_path()) (void)platform::create_directories(path.parent_path());
    auto copied = platform::copy_file_overwrite(program_dir() / L"lane_helper.exe", path);
    if (!copied) throw std::runtime_error(copied.error());
}

// Splits the record at its NULs: "a\0b\0" gives "a" from 0 to 1, then "b" from 2 to 3, and stops
// at 4, the size. An empty record gives no arguments.
std::vector<std::string> recorded_args(const fs::path& program) {
    fs::path file = program;
    file += L".args";
    const std::string all = read_file(file);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Ends every process it can open whose image is `program`, waiting up to 10 s for each, since
// TerminateProcess returns before the process is gone.
void end_processes_of(const std::filesystem::path& program) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                       entry.th32ProcessID);
        // Processes that do not grant these rights are passed over.
        if (process == nullptr) continue;
        wchar_t image[MAX_PATH * 2];
        // Set anew for each process, because the query overwrites it with the length of the path.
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
