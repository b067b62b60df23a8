// Windows processes: this one, and its children, started with CreateProcessW and only the handles they need.
#include <windows.h>
// windows.h first: the headers below need its types.
#include <shellapi.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/common_win32.hpp"
#include "platform/last_error.hpp"
#include "platform/native_handle.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/utf16_win32.hpp"
#include "text/ascii_case.hpp"

namespace kestro::platform {

std::expected<Path, std::string> current_executable_path() {
    // Grows past MAX_PATH: long paths are up to 32767 characters.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::unexpected(last_error());
        if (n < buffer.size()) {
            buffer.resize(n);
            return Path(buffer);
        }
        if (buffer.size() >= 32768) return std::unexpected(error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::vector<std::string> process_arguments() {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (argv == nullptr) return args;
    for (int i = 0; i < count; ++i) args.push_back(*narrow(argv[i], Unpaired::Encode));
    ::LocalFree(argv);
    return args;
}

// Closing the handle neither waits for nor ends the process.
void release_child_native(std::intptr_t native) { close_native(native); }

std::string signal_text(int signal) { return fmt::format("signal {}", signal); }

std::expected<std::optional<ExitInfo>, std::string> ChildProcess::try_wait() {
    if (reaped_) return reaped_;
    if (native_ == -1) return std::unexpected(std::string("no process"));
    const DWORD r = ::WaitForSingleObject(as_handle(native_), 0);
    if (r == WAIT_TIMEOUT) return std::optional<ExitInfo>{};
    if (r != WAIT_OBJECT_0) return std::unexpected(last_error());
    DWORD code = 0;
    if (!::GetExitCodeProcess(as_handle(native_), &code)) return std::unexpected(last_error());
    reaped_ = ExitInfo{code, std::nullopt};
    return reaped_;
}

namespace {

// One argument as the MSVC runtime (and CommandLineToArgvW) reads it back:
// quoted when empty or holding white space or a quote; backslashes are literal
// except before a quote, where each one is doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

UniqueHandle open_null_device(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// Starts the program with standard input and error on the null device and
// standard output on `out` (the null device when null). Only those handles are
// inherited, whatever else this process holds open.
[[nodiscard]] std::expected<PROCESS_INFORMATION, std::string> start(const Path& program,
                                                                    const std::vector<std::string>& args, HANDLE out) {
    UniqueHandle null_in = open_null_device(GENERIC_READ);
    UniqueHandle null_out = open_null_device(GENERIC_WRITE);
    if (!null_in || !null_out) return std::unexpected(last_error());
    HANDLE std_out = out != nullptr ? out : null_out.get();

    std::wstring line;
    append_quoted(line, program.native());
    for (const auto& a : args) {
        line.push_back(L' ');
        append_quoted(line, widen(a));
    }

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::unexpected(last_error());
    HANDLE inherited[3] = {null_in.get(), null_out.get(), std_out};
    const SIZE_T inherited_count = std_out == null_out.get() ? 2 : 3;
    const bool listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                    inherited_count * sizeof(HANDLE), nullptr, nullptr);
    if (!listed) {
        std::string error = last_error();
        ::DeleteProcThreadAttributeList(attributes);
        return std::unexpected(error);
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in.get();
    startup.StartupInfo.hStdOutput = std_out;
    startup.StartupInfo.hStdError = null_out.get();
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    const BOOL created = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                          EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                                          nullptr, nullptr, &startup.StartupInfo, &info);
    const DWORD error = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    if (!created) return std::unexpected(error_text(static_cast<int>(error)));
    ::CloseHandle(info.hThread);
    return info;
}

}  // namespace

std::expected<ChildProcess, std::string> spawn_process(const Path& program, const std::vector<std::string>& args) {
    // CreateProcessW would name a directory "Access is denied"; say what it is.
    const DWORD attributes = ::GetFileAttributesW(program.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(error_text(kErrorDirectoryNotSupported));
    }
    auto info = start(program, args, nullptr);
    if (!info) return std::unexpected(info.error());
    return ChildProcess(as_native(info->hProcess), static_cast<std::uint32_t>(info->dwProcessId));
}

std::expected<std::string, std::string> run_and_capture(const Path& program, const std::vector<std::string>& args,
                                                        std::chrono::milliseconds timeout) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return std::unexpected(last_error());
    UniqueHandle reader(read_end);
    UniqueHandle writer(write_end);
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    auto info = start(program, args, write_end);
    writer.reset();  // the child holds the only write end now: end of data is its exit
    if (!info) return std::unexpected(info.error());
    UniqueHandle process(info->hProcess);

    std::string out;
    const auto deadline = monotonic_now() + timeout;
    char buffer[4096];
    bool timed_out = false;
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;  // closed: all read
        if (available > 0) {
            DWORD got = 0;
            if (!::ReadFile(read_end, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) || got == 0) {
                break;
            }
            out.append(buffer, got);
            continue;
        }
        if (monotonic_now() >= deadline) {
            timed_out = true;
            break;
        }
        ::WaitForSingleObject(process.get(), 10);
    }
    if (timed_out) ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    if (timed_out) return std::unexpected(std::string("timed out"));
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    if (code != 0) return std::unexpected(fmt::format("exited with status {}", code));
    return out;
}

bool process_is_running(std::uint32_t pid) {
    if (pid == 0) return false;
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    if (process) return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
    // A process of another user exists but may not be waited on; its exit code
    // tells whether it is still active (259), which an exit with 259 fakes.
    if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
    process.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    return ::GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

void exit_process(int status) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    ::ExitProcess(static_cast<UINT>(status));
}

std::expected<void, std::string> open_url(const std::string& url) {
    // The shell opens anything it has a handler for; only web addresses go there.
    if (!text::is_http_url(url)) {
        return std::unexpected(fmt::format("not an http or https address: {}", url));
    }
    const std::wstring wide = widen(url);
    const auto result = reinterpret_cast<std::intptr_t>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) return std::unexpected(last_error());
    return {};
}

}  // namespace kestro::platform
