// Windows implementation of the platform layer. Text is UTF-8 inside the
// launcher and UTF-16 at every call here; the ANSI code page is never used.
#include <windows.h>
// windows.h first: the headers below need its types.
#include <knownfolders.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/diagnostic_log.hpp"
#include "platform/native_handle.hpp"
#include "platform/platform.hpp"
#include "text/ascii_case.hpp"
#include "text/utf8_encode.hpp"

namespace kestro::platform {

namespace {

// ---- UTF-8 and UTF-16 --------------------------------------------------------

enum class Unpaired { Fail, Replace, Encode };

// This is what both directions put in place of text they cannot convert; it lies below 0x10000, so
// widen() writes it as a single unit.
constexpr char32_t kReplacement = 0xFFFD;
// "An operation is not supported on a directory." (winerror.h; older mingw headers lack it)
constexpr int kErrorDirectoryNotSupported = 336;
// ERROR_DISK_QUOTA_EXCEEDED, the user's quota used up (winerror.h; mingw lacks it too).
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

// UTF-8 to UTF-16. An ill-formed byte becomes U+FFFD; a three-byte encoding of a
// lone surrogate (what narrow() writes with Unpaired::Encode) becomes that surrogate,
// so an argument or a path survives the trip through std::string unchanged.
std::wstring widen(std::string_view s) {
    std::wstring out;
    // UTF-16 needs no more units than the UTF-8 had bytes: one to three bytes give one unit and
    // four give two, so this one reservation is enough.
    out.reserve(s.size());
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The bounds test comes first, so a sequence cut off by the end of the text is seen as broken
    // and no byte past the end is read.
    auto continuation = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char lead = byte(i);
        // These defaults hold for a byte that fits no branch below: it alone is replaced and the
        // next byte is looked at afresh. E2 82 41 gives U+FFFD, U+FFFD and then the letter A, so a
        // broken sequence does not swallow the text after it.
        char32_t c = kReplacement;
        std::size_t length = 1;
        if (lead < 0x80) {
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF && continuation(i + 1)) {
            // The leads C0 and C1 are kept out because they could only spell values below 0x80. C3
            // A9 gives (3 << 6) | 0x29 = 0xE9.
            c = ((lead & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
            c = ((lead & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
            length = 3;
            // An overlong form such as E0 80 80 is refused, but all three bytes are still consumed
            // and give one U+FFFD. ED A0 80 gives 0xD800 and passes, because a surrogate has to
            // get through here.
            if (c < 0x800) c = kReplacement;
        } else if (lead >= 0xF0 && lead <= 0xF4 && continuation(i + 1) && continuation(i + 2) && continuation(i + 3)) {
            c = ((lead & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
                (byte(i + 3) & 0x3Fu);
            length = 4;
            // F0 can start an overlong form and F4 can go past the last code point: F4 90 80 80
            // would be 0x110000. Either becomes one U+FFFD for the four bytes.
            if (c < 0x10000 || c > 0x10FFFF) c = kReplacement;
        }
        i += length;
        if (c >= 0x10000) {
            // A code point above 0xFFFF is split into two units of ten bits each. For 0x1F600 the
            // rest is 0xF600, whose upper bits 0x3D give D83D and whose lower bits 0x200 give
            // DE00.
            out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return out;
}

// UTF-16 to UTF-8; nothing when `unpaired` is Fail and the text has an unpaired surrogate.
std::optional<std::string> narrow(std::wstring_view w, Unpaired unpaired) {
    std::string out;
    // This is only a starting size, since one unit may need three bytes; the string grows when the
    // text is not ASCII.
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t c = static_cast<char16_t>(w[i]);
        // A high surrogate counts as paired only if a next unit exists and is a low one. A low
        // surrogate without a high one before it, or a high one at the very end, falls to the next
        // branch.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            // The ++i consumes the low half, so the loop does not meet it again as an unpaired
            // one. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(w[++i]) - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // With Encode neither of these two lines acts, and the bare surrogate goes on to
            // append_utf8() as it is.
            if (unpaired == Unpaired::Fail) return std::nullopt;
            if (unpaired == Unpaired::Replace) c = kReplacement;
        }
        text::append_utf8(out, c);
    }
    return out;
}

// The dereference is sound because narrow() returns nothing only when asked to Fail.
std::string lossy(std::wstring_view w) { return *narrow(w, Unpaired::Replace); }

// Call this directly after the call that failed: any Win32 call in between, clean-up included, may
// replace the thread's last error. Where clean-up has to come first, the code is saved in a
// variable and given to error_text() instead.
std::string last_error() { return error_text(static_cast<int>(::GetLastError())); }

// Win32 has two marks for "no handle": CreateFileW fails with INVALID_HANDLE_VALUE, OpenProcess
// with null. unique_ptr itself skips only null, so both are tested here. A UniqueHandle holding
// INVALID_HANDLE_VALUE still counts as true in a condition, so code that wraps the result of
// CreateFileW has to compare or convert it.
struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The classes keep a handle as an integer in native_. Their mark for none, -1, has the same bits
// as INVALID_HANDLE_VALUE.
HANDLE as_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
std::intptr_t as_native(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

}  // namespace

// This cannot report bad input: ill-formed UTF-8 gives a path with U+FFFD in it, which then names
// some other file or none.
Path path_from_utf8(std::string_view utf8) { return Path(widen(utf8)); }

// It fails rather than replace, because two different names could otherwise turn into the same
// text and the text could no longer lead back to the file.
std::expected<std::string, std::string> path_to_utf8(const Path& path) {
    auto text = narrow(path.native(), Unpaired::Fail);
    if (!text) return std::unexpected(std::string("the path has an unpaired surrogate"));
    return *text;
}

// The result is meant for a command line of ours: start() widens it again and gets the same units
// back. It may hold an encoded surrogate, which strict UTF-8 readers reject, so use path_text()
// for display.
std::string path_argument(const Path& path) { return *narrow(path.native(), Unpaired::Encode); }

// For messages only: once a unit has been replaced, the text no longer leads back to the path.
std::string path_text(const Path& path) { return lossy(path.native()); }

std::string error_text(int code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // argument that otherwise is the buffer, hence the cast and the LocalFree below.
    // IGNORE_INSERTS is needed because some system messages hold placeholders such as %1 and no
    // values are passed for them.
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // If the system has no text for the code, buffer stays null and length is 0; the empty string
    // then becomes "Unknown error" and the number still tells the reader which error it was.
    std::wstring text(buffer != nullptr ? buffer : L"", length);
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    // The trimming above takes off the line break that system messages end with, so the result
    // fits inside one line of a longer message.
    if (text.empty()) text = L"Unknown error";
    return fmt::format("{} (os error {})", lossy(text), code);
}

std::string error_text(const std::error_code& ec) {
    // Only a system-category value is a code that FormatMessageW can look up. In another category,
    // such as the generic one with its errno values, the same number means something else, so the
    // category supplies the text.
    if (ec.category() == std::system_category()) return error_text(ec.value());
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::expected<Path, std::string> roaming_app_data_dir() {
    // The known folder, not %APPDATA%: the environment may be stale or set by anyone.
    wchar_t* folder = nullptr;
    // DONT_VERIFY returns the path without checking that the folder exists, so a caller that
    // writes there must be ready to create it.
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DONT_VERIFY, nullptr, &folder);
    if (FAILED(hr)) {
        // SHGetKnownFolderPath leaves freeing the buffer to its caller on failure as well as on
        // success.
        if (folder != nullptr) ::CoTaskMemFree(folder);
        // HRESULT_CODE keeps the low 16 bits, which for a wrapped Win32 error are the original
        // code: 0x80070005 gives 5, access denied.
        return std::unexpected(fmt::format("no roaming application-data folder: {}", error_text(HRESULT_CODE(hr))));
    }
    Path path(folder);
    ::CoTaskMemFree(folder);
    return path;
}

Path temp_dir() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        // The result has two meanings: the length without the terminator when the path fitted, or
        // the size needed with the terminator when it did not. A value below the buffer size
        // therefore means success, and otherwise the loop grows the buffer and asks again.
        const DWORD n = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (n == 0) return Path(L"C:\\Windows\\Temp");
        if (n < buffer.size()) {
            // This cuts off the terminator and the unused rest, which would otherwise become part
            // of the path.
            buffer.resize(n);
            break;
        }
        buffer.resize(n + 1);
    }
    // GetTempPathW ends the folder with a separator; a path of its own has none.
    while (buffer.size() > 3 && (buffer.back() == L'\\' || buffer.back() == L'/')) buffer.pop_back();
    return Path(buffer);
}

std::expected<Path, std::string> current_executable_path() {
    // Grows past MAX_PATH: long paths are up to 32767 characters.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        // When the path does not fit, this call cuts it short and returns the full buffer size, so
        // only a result below that size is a whole path. That is why n equal to the size leads to
        // another round.
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::unexpected(last_error());
        if (n < buffer.size()) {
            buffer.resize(n);
            return Path(buffer);
        }
        // The sizes run 260, 520, 1040 and so on up to 33280. At that size a longer path cannot
        // exist, so the loop ends with an error instead of growing on.
        if (buffer.size() >= 32768) return std::unexpected(error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::vector<std::string> process_arguments() {
    std::vector<std::string> args;
    int count = 0;
    // The line is parsed by the same rules that append_quoted() writes for, so arguments given to
    // start() come back here one for one. The array and its strings are one block, freed by a
    // single LocalFree.
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // A failure gives an empty list, without even the program's name, so a caller must not take
    // args[0] for granted.
    if (argv == nullptr) return args;
    // With Encode narrow() has a result for any text, and an argument that holds an odd file name
    // can still be turned back into that name.
    for (int i = 0; i < count; ++i) args.push_back(*narrow(argv[i], Unpaired::Encode));
    ::LocalFree(argv);
    return args;
}

// ---- processes ---------------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : native_(other.native_), pid_(other.pid_), reaped_(other.reaped_) {
    // Ownership has moved: with -1 left behind, the destructor of the source closes nothing. Two
    // owners would close the handle twice, and by then its number may belong to some other object.
    other.native_ = -1;
    other.pid_ = 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    // Without this test an assignment to itself would close the handle and then keep the closed
    // value.
    if (this != &other) {
        // The handle held so far is closed first or it would leak; the process it stood for runs
        // on.
        close_native(native_);
        native_ = other.native_;
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        other.native_ = -1;
        other.pid_ = 0;
    }
    return *this;
}

// Closing the handle neither waits for nor ends the process.
ChildProcess::~ChildProcess() { close_native(native_); }

std::string signal_text(int signal) { return fmt::format("signal {}", signal); }

// There are three outcomes: an error, an empty optional while the process still runs, and its
// ExitInfo once it has ended. It does not block, so it can be polled.
std::expected<std::optional<ExitInfo>, std::string> ChildProcess::try_wait() {
    // Once the end has been seen the stored answer is given again, without asking the system.
    if (reaped_) return reaped_;
    if (native_ == -1) return std::unexpected(std::string("no process"));
    // A wait of 0 ms only looks at the state: WAIT_TIMEOUT means the process has not ended yet.
    const DWORD r = ::WaitForSingleObject(as_handle(native_), 0);
    if (r == WAIT_TIMEOUT) return std::optional<ExitInfo>{};
    if (r != WAIT_OBJECT_0) return std::unexpected(last_error());
    DWORD code = 0;
    // The exit code is read only after the wait has shown that the process ended. Read earlier it
    // could be 259, the value Windows gives for a process that is still active; here 259 is a real
    // exit code.
    if (!::GetExitCodeProcess(as_handle(native_), &code)) return std::unexpected(last_error());
    reaped_ = ExitInfo{code, std::nullopt};
    return reaped_;
}

namespace {

// One argument as the MSVC runtime (and CommandLineToArgvW) reads it back:
// quoted when empty or holding white space or a quote; backslashes are literal
// except before a quote, where each one is doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    // An empty argument must be quoted, or it would vanish from the line and the arguments after
    // it would move up by one.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    // Backslashes are counted, not written, until the character after them shows whether they need
    // doubling.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Each waiting backslash is doubled and one more is added to escape the quote itself. One
        // backslash and a quote give 1 * 2 + 1 = 3 backslashes and the quote. Before another
        // character the count stays as it is.
        if (c == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

UniqueHandle open_null_device(DWORD access) {
    // TRUE makes the handle inheritable, which start() needs: only inheritable handles may be put
    // in its handle list.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    // The failure value is turned into null so that the caller can test the UniqueHandle like a
    // bool.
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
    // `out` stays the caller's: start() neither closes it nor makes it inheritable, so it has to
    // be inheritable already. The two null-device handles are closed on return, when the child has
    // copies of its own.
    HANDLE std_out = out != nullptr ? out : null_out.get();

    std::wstring line;
    // By convention the first word of the line is the program itself, so the child finds its real
    // arguments from index 1 on. The path is already UTF-16 and needs no widen().
    append_quoted(line, program.native());
    for (const auto& a : args) {
        line.push_back(L' ');
        append_quoted(line, widen(a));
    }

    // The first call has no list to fill and is expected to fail; it only reports in size how many
    // bytes a list with one attribute needs.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::unexpected(last_error());
    // The attribute list refers to this array and does not copy it, so the array, like storage,
    // has to live until CreateProcessW has returned.
    HANDLE inherited[3] = {null_in.get(), null_out.get(), std_out};
    // Without `out`, std_out is the same handle as null_out, and the count of 2 keeps it from
    // being listed twice.
    const SIZE_T inherited_count = std_out == null_out.get() ? 2 : 3;
    const bool listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                    inherited_count * sizeof(HANDLE), nullptr, nullptr);
    if (!listed) {
        // The text is made before the list is deleted, since that call could change the last
        // error.
        std::string error = last_error();
        ::DeleteProcThreadAttributeList(attributes);
        return std::unexpected(error);
    }

    STARTUPINFOEXW startup{};
    // The size is that of the extended structure; together with EXTENDED_STARTUPINFO_PRESENT it
    // tells the system that an attribute list follows the ordinary fields.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in.get();
    startup.StartupInfo.hStdOutput = std_out;
    startup.StartupInfo.hStdError = null_out.get();
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    // Inheritance must be TRUE for the handle list to have an effect; the list then narrows it to
    // the named handles. The program is passed by path, so it is neither searched for nor guessed
    // from the command line. The line is passed as a writable buffer because CreateProcessW may
    // change it. The null environment and folder mean that the child takes over those of this
    // process.
    const BOOL created = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                          EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                                          nullptr, nullptr, &startup.StartupInfo, &info);
    // Saved before the clean-up below can overwrite it; the value has meaning only when created is
    // false.
    const DWORD error = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    if (!created) return std::unexpected(error_text(static_cast<int>(error)));
    ::CloseHandle(info.hThread);
    // The thread handle is already closed. The process handle in info is open and now belongs to
    // the caller, who must close it.
    return info;
}

}  // namespace

std::expected<ChildProcess, std::string> spawn_process(const Path& program, const std::vector<std::string>& args) {
    // CreateProcessW would name a directory "Access is denied"; say what it is.
    const DWORD attributes = ::GetFileAttributesW(program.c_str());
    // If the attributes cannot be read, for example because nothing has that name, the start goes
    // ahead and CreateProcessW supplies the error.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(error_text(kErrorDirectoryNotSupported));
    }
    // With a null `out` the child's standard output goes to the null device, so it cannot block on
    // a pipe that nobody reads.
    auto info = start(program, args, nullptr);
    if (!info) return std::unexpected(info.error());
    // The ChildProcess takes over the process handle, which try_wait() uses and its destructor
    // closes.
    return ChildProcess(as_native(info->hProcess), static_cast<std::uint32_t>(info->dwProcessId));
}

std::expected<std::string, std::string> run_and_capture(const Path& program, const std::vector<std::string>& args,
                                                        std::chrono::milliseconds timeout) {
    // Both ends of the pipe are created inheritable, as the child needs for the write end. The
    // call to SetHandleInformation below takes the read end out again.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return std::unexpected(last_error());
    UniqueHandle reader(read_end);
    UniqueHandle writer(write_end);
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    auto info = start(program, args, write_end);
    writer.reset();  // the child holds the only write end now: end of data is its exit
    // Tested only after the writer is gone, so the failure path closes both ends as well.
    if (!info) return std::unexpected(info.error());
    UniqueHandle process(info->hProcess);

    std::string out;
    // The time starts to count once the child has been started.
    const auto deadline = monotonic_now() + timeout;
    char buffer[4096];
    bool timed_out = false;
    for (;;) {
        DWORD available = 0;
        // Peeking does not block, whereas ReadFile on an empty pipe would wait for data and could
        // run past the deadline. Once the pipe is empty and its write end is closed, the peek
        // fails, and that is the normal way out of the loop.
        if (!::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;  // closed: all read
        if (available > 0) {
            DWORD got = 0;
            // At most the bytes already reported as available are asked for, so this read returns
            // at once.
            if (!::ReadFile(read_end, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) || got == 0) {
                break;
            }
            out.append(buffer, got);
            continue;
        }
        // Reached only with an empty, open pipe. If time is left, the wait below lasts 10 ms at
        // most and ends sooner when the child exits, which keeps the loop from spinning.
        if (monotonic_now() >= deadline) {
            timed_out = true;
            break;
        }
        ::WaitForSingleObject(process.get(), 10);
    }
    // TerminateProcess only begins the end of the process; the wait after it makes sure that the
    // child is really gone before this function returns.
    if (timed_out) ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    // What was read before the deadline is dropped: a caller gets the whole output or an error,
    // not a part.
    if (timed_out) return std::unexpected(std::string("timed out"));
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    // A status other than 0 is a failure too, and the output is dropped with it.
    if (code != 0) return std::unexpected(fmt::format("exited with status {}", code));
    return out;
}

bool process_is_running(std::uint32_t pid) {
    // Id 0 belongs to the system's idle process and also serves as "no process" in a moved-from
    // ChildProcess, so it is not looked up.
    if (pid == 0) return false;
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    // Being able to open the process is not enough: an ended one can still be opened while
    // somebody holds a handle to it. The wait of 0 ms tells the two apart, and it is what
    // SYNCHRONIZE was asked for.
    if (process) return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
    // A process of another user exists but may not be waited on; its exit code
    // tells whether it is still active (259), which an exit with 259 fakes.
    if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
    // The second attempt leaves out SYNCHRONIZE, the right to wait, and asks only for what
    // GetExitCodeProcess needs.
    process.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // Refused again means that the process exists but tells us nothing, and it is then taken to be
    // running. Any other error means that it has gone in the meantime.
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    return ::GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

// Ending the own process this way runs no atexit handlers or static destructors and flushes no
// buffered streams, so whatever must be saved has to be written before the call. ExitProcess is
// reached only if the first call fails.
void exit_process(int status) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    ::ExitProcess(static_cast<UINT>(status));
}

void write_diagnostic_line(std::string_view line) noexcept {
    // One write per line keeps lines of different threads apart. A console takes
    // UTF-16 (its code page may not be UTF-8); a file or pipe gets UTF-8 bytes.
    // Without a standard error (a GUI-subsystem start) only the log file has it.
    append_to_diagnostic_log(line);
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    // The function is noexcept, so an exception from building the strings below would end the
    // program if it were not caught here.
    try {
        DWORD mode = 0;
        DWORD written = 0;
        // GetConsoleMode succeeds only for a console handle, so it serves as the test for one; the
        // mode itself is not used.
        if (::GetConsoleMode(err, &mode)) {
            const std::wstring text = widen(line) + L"\r\n";
            ::WriteConsoleW(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        } else {
            const std::string text = std::string(line) + "\r\n";
            ::WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        }
    } catch (...) {
        // Out of memory while reporting: the line is lost, the caller goes on.
    }
}

void show_failure_box(std::string_view title, std::string_view text) noexcept {
    // As above, nothing may leave a noexcept function. The box holds up the calling thread until
    // the user closes it.
    try {
        const std::wstring wide_title = widen(title);
        const std::wstring wide_text = widen(text);
        ::MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    } catch (...) {
        // Out of memory while reporting: standard error has the line.
    }
}

// ---- files -------------------------------------------------------------------

std::expected<void, std::string> copy_file_overwrite(const Path& from, const Path& to) {
    // FALSE answers the parameter "fail if the target exists", so an existing file is overwritten.
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) return std::unexpected(last_error());
    return {};
}

namespace {

// A virus scanner or indexer that has just opened a file keeps it for a moment:
// what that refuses is tried again after these waits, 770 ms in all.
constexpr DWORD kHeldRetryMs[] = {20, 50, 100, 200, 400};

}  // namespace

[[nodiscard]] std::expected<void, std::string> rename_replace(const Path& from, const Path& to) {
    // There are up to six attempts: one at once and one after each of the five waits.
    for (std::size_t retry = 0;; ++retry) {
        // Without MOVEFILE_COPY_ALLOWED a move of a file to another volume fails instead of
        // turning into a copy, which would not be a single step. WRITE_THROUGH makes the call
        // return only after the move has reached the disk.
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        // Saved at once, because the attribute query in is_folder() may replace it.
        const DWORD error = ::GetLastError();
        // A folder is refused access while a file in it is open. A file refused
        // access is read-only to us or a running program, which waiting does not
        // change (the self-update child has its own schedule for that).
        const auto is_folder = [&] {
            const DWORD attributes = ::GetFileAttributesW(from.c_str());
            return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        };
        const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                          (error == ERROR_ACCESS_DENIED && is_folder());
        // At retry 5 the table is used up, so this test also keeps the index below in range. An
        // error that waiting cannot cure is returned at the first attempt.
        if (!held || retry == std::size(kHeldRetryMs)) return std::unexpected(error_text(static_cast<int>(error)));
        ::Sleep(kHeldRetryMs[retry]);
    }
}

namespace {

// The attribute marks any reparse point, so other kinds than symbolic links and junctions count as
// links here as well.
bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Whether another handle keeps `path` from moving with its folder: one that does
// not share deletion refuses our opening it for deletion, and a running
// program's image refuses our opening it for writing. Opening changes nothing.
bool held_now(const Path& path, bool directory) {
    // The probe shares everything, so it fails only over what others hold and does not get in the
    // way of their own opening.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Backup semantics are needed to open a directory at all; the other flag opens a link as
    // itself and not its target.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    // A file is first asked for deletion and writing, then for deletion alone; a directory is
    // asked for deletion both times. The second round runs only after access was denied in the
    // first.
    for (const DWORD access : {DWORD{DELETE} | (directory ? 0 : DWORD{FILE_WRITE_DATA}), DWORD{DELETE}}) {
        HANDLE h = ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
        // One successful opening settles it: nobody stands in the way.
        if (h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);
            return false;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION) return true;
        // A read-only file refuses writing to anyone: ask about deletion alone.
        // Anything else (gone, not ours to ask) is the rename's to report.
        if (error != ERROR_ACCESS_DENIED) return false;
    }
    // Access was denied both times, which is a matter of rights and not of another handle, so it
    // does not count as held.
    return false;
}

// Held beyond a scanner's moment.
bool held(const Path& path, bool directory) {
    // A free file is answered here without a wait, so walking a large tree costs time only at
    // entries that are held.
    if (!held_now(path, directory)) return false;
    // The entry counts as held only if six probes in a row find it so; a single free one ends the
    // wait.
    for (const DWORD wait : kHeldRetryMs) {
        ::Sleep(wait);
        if (!held_now(path, directory)) return false;
    }
    return true;
}

// Goes down depth first and stops at the first held entry, so the result names one example and not
// the full set. An entry is probed before what lies below it.
std::optional<Path> find_held_below(const Path& dir) {
    WIN32_FIND_DATAW data;
    HANDLE search = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    // A folder that cannot be listed counts as having nothing held. This is a search, not a check
    // of rights, and errors are left to the operation that follows.
    if (search == INVALID_HANDLE_VALUE) return std::nullopt;
    // A search handle must be closed with FindClose, not CloseHandle, so UniqueHandle does not
    // suit it. The destructor also covers the returns inside the loop.
    struct FindCloser {
        HANDLE h;
        ~FindCloser() { ::FindClose(h); }
    } closer{search};
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        // A link or junction moves as itself; what it points to is not in the tree.
        if (is_link(data.dwFileAttributes)) continue;
        const Path child = dir / data.cFileName;
        const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (held(child, directory)) return child;
        if (directory) {
            if (auto below = find_held_below(child)) return below;
        }
    } while (::FindNextFileW(closer.h, &data));
    return std::nullopt;
}

// Read-only files and folders are removed too: the flag guards against users, not against us.
[[nodiscard]] std::expected<void, std::string> remove_one(const Path& path, DWORD attributes) {
    // DeleteFileW and RemoveDirectoryW both refuse a read-only entry. If clearing the flag fails,
    // nothing is reported here, since the removal below then fails and gives the error.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    // A link to a folder carries the directory attribute as well, so it goes to RemoveDirectoryW,
    // which removes the link and leaves its target alone.
    const bool removed =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    if (!removed) return std::unexpected(last_error());
    return {};
}

// Empties dir but leaves dir itself to the caller, who removes it after the return. By then the
// search handle is closed, which could otherwise keep the folder in place.
[[nodiscard]] std::expected<void, std::string> remove_below(const Path& dir) {
    WIN32_FIND_DATAW data;
    UniqueHandle search(
        ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
    if (search.get() == INVALID_HANDLE_VALUE) {
        // The handle leaves the UniqueHandle in either case, because FindClose and not CloseHandle
        // has to end a search.
        search.release();
        return std::unexpected(last_error());
    }
    struct FindCloser {
        HANDLE h;
        ~FindCloser() { ::FindClose(h); }
    } closer{search.release()};
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const Path child = dir / data.cFileName;
        // A link or junction goes, what it points to stays.
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_link(data.dwFileAttributes)) {
            // The contents go first, as RemoveDirectoryW takes only an empty folder.
            if (auto below = remove_below(child); !below) return below;
        }
        // The first failure ends the removal; what was deleted up to then stays deleted, and a
        // later call can go on with the rest.
        if (auto removed = remove_one(child, data.dwFileAttributes); !removed) return removed;
    } while (::FindNextFileW(closer.h, &data));
    // FindNextFileW returns false both at the end and on an error, and only the last error tells
    // them apart. Without this test a listing that broke off would look complete.
    if (::GetLastError() != ERROR_NO_MORE_FILES) return std::unexpected(last_error());
    return {};
}

}  // namespace

std::expected<void, std::string> remove_tree(const Path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        // Something that is already gone counts as removed, so the call can be repeated without
        // harm.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        return std::unexpected(error_text(static_cast<int>(error)));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_link(attributes)) {
        if (auto below = remove_below(path); !below) return below;
    }
    // Removes the emptied folder, a single file, or a link as itself, depending on the attributes
    // read at the start.
    return remove_one(path, attributes);
}

[[nodiscard]] std::expected<void, std::string> create_directories(const Path& path) {
    // The parent of a plain relative name is empty, and it stands for the current folder, which
    // needs no creating.
    if (path.empty()) return {};
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // A link to a folder is accepted here as well, since it carries the directory attribute;
        // is_real_directory() is the stricter test.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        return std::unexpected(error_text(ERROR_ALREADY_EXISTS));
    }
    const Path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        // The qualified name keeps argument-dependent lookup out, which for a std::filesystem path
        // would also find the standard function of the same name.
        if (auto made = platform::create_directories(parent); !made) return made;
    }
    if (!::CreateDirectoryW(path.c_str(), nullptr)) {
        // Saved before the attribute query on the next line can replace it.
        const DWORD error = ::GetLastError();
        const DWORD now = ::GetFileAttributesW(path.c_str());
        // Another process may have made it in the meantime.
        if (error == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return {};
        }
        return std::unexpected(error_text(static_cast<int>(error)));
    }
    return {};
}

std::expected<void, std::string> create_private_directory(const Path& path) {
    // A protected DACL with one entry, full control for this user, inherited by
    // everything created inside.
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return std::unexpected(last_error());
    UniqueHandle token(raw_token);
    // The first query passes no buffer and serves only to learn the size; its failure is expected.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    // The buffer holds the TOKEN_USER and also the SID its pointer leads to, so it must live until
    // the SID has been turned into text.
    std::vector<unsigned char> user(size);
    if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return std::unexpected(last_error());
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
        return std::unexpected(last_error());
    }
    // D: starts the access list and P keeps entries of the parent folder out. A allows, OICI hands
    // the entry on to files and folders inside, and FA is full access for the SID that follows.
    const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid + L")";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return std::unexpected(last_error());
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    // CreateDirectoryW fails on any existing name, a link or a junction included.
    const BOOL created = ::CreateDirectoryW(path.c_str(), &security);
    // Saved before LocalFree, which may replace it.
    const DWORD error = ::GetLastError();
    ::LocalFree(descriptor);
    // Unlike create_directories(), an existing folder is an error here, since its access list
    // would be someone else's choice. The parent must exist already.
    if (!created) return std::unexpected(error_text(static_cast<int>(error)));
    return {};
}

bool is_real_directory(const Path& path) {
    // GetFileAttributesW describes a link or junction itself, not its target.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // A missing path and one whose attributes cannot be read both give false.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           !is_link(attributes);
}

// Windows has no mode bit that makes a file a program, so there is nothing to set and the call
// succeeds without looking at the path.
std::expected<void, std::string> make_executable(const Path&) { return {}; }

// This is the usual Windows rule, given for all paths; no volume or folder is asked about its own
// setting.
bool file_names_fold_case() { return true; }

std::optional<Path> find_file_in_use(const Path& tree) {
    const DWORD attributes = ::GetFileAttributesW(tree.c_str());
    // A missing path has nothing that could be in use, and a link moves as itself whatever is open
    // behind it.
    if (attributes == INVALID_FILE_ATTRIBUTES || is_link(attributes)) return std::nullopt;
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (held(tree, directory)) return tree;
    // An empty result means only that nothing was found held at the time of the probe; a file may
    // be opened right after, so the rename still has to handle its own failure.
    return directory ? find_held_below(tree) : std::nullopt;
}

namespace {

std::chrono::system_clock::time_point from_file_time(const FILETIME& time) {
    // 100-nanosecond ticks since 1601-01-01; 1970 is 11644473600 seconds later.
    const std::int64_t ticks = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // The constant is 11644473600 seconds times 10,000,000 ticks. A tick count of
    // 116444736010000000 leaves 10,000,000, and times 100 ns that is one second after 1970 began.
    const std::int64_t since_1970 = ticks - 116444736000000000LL;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(since_1970) * 100));
}

}  // namespace

std::expected<std::vector<DirEntry>, std::string> list_directory(const Path& dir) {
    WIN32_FIND_DATAW data;
    HANDLE search = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    std::vector<DirEntry> entries;
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        DirEntry e;
        e.path = dir / data.cFileName;
        // The name is text for display and may hold U+FFFD; use path, which keeps the exact name,
        // to open the entry.
        e.name = lossy(name);
        e.is_symlink = is_link(data.dwFileAttributes);
        // A link to a folder is reported as a link and not as a directory, so a caller that
        // descends into directories does not follow it out of the tree.
        e.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !e.is_symlink;
        e.modified = from_file_time(data.ftLastWriteTime);
        entries.push_back(std::move(e));
    } while (::FindNextFileW(search, &data));
    // Saved before FindClose, which may replace it.
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    // If the listing breaks off, the entries found so far are dropped, so a partial list is not
    // mistaken for a full one. The order of a full list is that of the file system.
    if (error != ERROR_NO_MORE_FILES) return std::unexpected(error_text(static_cast<int>(error)));
    return entries;
}

namespace {

// Through out_of_space_ a caller can tell a full disk or a used-up quota from other write errors
// without reading the message.
bool is_out_of_space(DWORD error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == kErrorDiskQuotaExceeded;
}

}  // namespace

void close_native(std::intptr_t native) {
    // -1 is what a moved-from ChildProcess and a closed OutputFile hold, so closing them again
    // does nothing.
    if (native != -1) ::CloseHandle(as_handle(native));
}

std::expected<void, std::string> OutputFile::write_all(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // WriteFile takes a 32-bit count, and a larger size would be cut to its low bits. Pieces
        // of at most 1 GiB avoid that: 3 GiB go out in at least three calls.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(as_handle(native_), p, chunk, &written, nullptr)) {
            const DWORD error = ::GetLastError();
            out_of_space_ = is_out_of_space(error);
            return std::unexpected(error_text(static_cast<int>(error)));
        }
        // A call that succeeds without writing a byte would otherwise keep this loop running for
        // ever.
        if (written == 0) return std::unexpected(error_text(ERROR_WRITE_FAULT));
        // WriteFile may take fewer bytes than asked, so the loop goes on from what was really
        // written. After an error the part before it stays in the file.
        p += written;
        size -= written;
    }
    return {};
}

std::expected<void, std::string> OutputFile::copy_from(const InputFile& from, std::uint64_t expected_size) {
    // Block cloning (FSCTL_DUPLICATE_EXTENTS_TO_FILE) exists only on ReFS; NTFS copies.
    if (from.size() != expected_size) {
        return std::unexpected(fmt::format("the file is {} bytes, not {}", from.size(), expected_size));
    }
    std::vector<char> buffer(256 * 1024);
    std::uint64_t done = 0;
    while (done < expected_size) {
        // The last piece is cut to what is still expected, so bytes added to the source meanwhile
        // are not copied. 600 KiB are read as 256, 256 and 88 KiB.
        auto n = from.read_at(done, buffer.data(),
                              static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), expected_size - done)));
        if (!n) return std::unexpected(n.error());
        // Zero bytes before the expected size mean that the source shrank after the check above;
        // without this test the loop would not end.
        if (*n == 0) return std::unexpected(std::string("the file became shorter while it was copied"));
        if (auto written = write_all(buffer.data(), *n); !written) return written;
        done += *n;
    }
    return {};
}

std::expected<void, std::string> OutputFile::sync() {
    // Asks the system to move its cached data for this file to the device; write_file_atomically()
    // relies on this before it renames.
    if (!::FlushFileBuffers(as_handle(native_))) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::string> OutputFile::close() {
    // Closing twice is allowed, and the second call reports success.
    if (native_ == -1) return {};
    HANDLE h = as_handle(native_);
    // Cleared before the handle is closed, so that even after a failure no later call tries to
    // close the same value again.
    native_ = -1;
    if (!::CloseHandle(h)) {
        const DWORD error = ::GetLastError();
        out_of_space_ = is_out_of_space(error);
        return std::unexpected(error_text(static_cast<int>(error)));
    }
    return {};
}

std::expected<OutputFile, std::string> create_file_no_follow(const Path& path) {
    // Writing is not shared, so a second writer is refused while this handle is open. Sharing
    // deletion lets the file be renamed or deleted meanwhile.
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return OutputFile(as_native(h));
    // Only an existing file leads on to the second attempt; a missing folder or a lack of rights
    // is reported as it is.
    if (::GetLastError() != ERROR_FILE_EXISTS) return std::unexpected(last_error());
    // An existing name: opened as itself, so that a link or junction is seen
    // and refused rather than followed, then truncated.
    h = ::CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                      nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    OutputFile file(as_native(h));
    BY_HANDLE_FILE_INFORMATION info;
    // The attributes are asked of the open handle and not of the path, so the check and the
    // truncation concern the same file even if the name changes in between.
    if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error());
    if (is_link(info.dwFileAttributes)) return std::unexpected(error_text(ERROR_CANT_RESOLVE_FILENAME));
    // The file pointer of a newly opened file is at 0, so this cuts the old content to nothing. It
    // comes after the link check so that a refused file keeps its content.
    if (!::SetEndOfFile(h)) return std::unexpected(last_error());
    return file;
}

std::expected<std::size_t, std::string> InputFile::read_at(std::uint64_t offset, void* data, std::size_t size) const {
    char* p = static_cast<char*>(data);
    std::size_t done = 0;
    // Reads on until size bytes are there or the file ends, so a count below size means the end
    // was reached. An offset past the end gives 0 and no error.
    while (done < size) {
        // The OVERLAPPED carries the position; on a handle opened without the overlapped flag the
        // call still waits for its data. It also moves the file pointer that read() goes by, so
        // mixing the two on one file changes where read() continues.
        OVERLAPPED at{};
        // The 64-bit offset is passed in two halves: 0x100000010 gives 0x10 here and 1 in
        // OffsetHigh.
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(as_handle(native_), p + done, chunk, &got, &at)) {
            // With a given position, reading at the end is reported as this error and not as zero
            // bytes; it is an end here, and what was read before it still counts.
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        done += got;
        offset += got;
    }
    return done;
}

// A single call at the current file pointer, which it moves on. It may return less than asked, and
// 0 means the end of the file; use read_at() where the full count matters.
std::expected<std::size_t, std::string> InputFile::read(void* data, std::size_t size) {
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(as_handle(native_), data, chunk, &got, nullptr)) return std::unexpected(last_error());
    return static_cast<std::size_t>(got);
}

std::expected<InputFile, std::string> open_for_reading(const Path& path) {
    // Backup semantics open a directory too, so that it is refused with a clear text.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    // Guards the error returns below; on success release() hands the handle to the InputFile.
    UniqueHandle handle(h);
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(error_text(kErrorDirectoryNotSupported));
    }
    // The size is that of this moment. Others may go on writing, as the sharing above allows,
    // which is why copy_from() watches for a file that has become shorter.
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return InputFile(as_native(handle.release()), size);
}

std::expected<OutputFile, std::string> open_for_resume(const Path& path) {
    // Append-only access to the file itself: a link or junction is opened as such and refused.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A missing file is an error here, since there is nothing to resume, and a second writer is
    // kept out because writing is not shared.
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    OutputFile file(as_native(h));
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error());
    if (is_link(info.dwFileAttributes)) return std::unexpected(error_text(ERROR_CANT_RESOLVE_FILENAME));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(error_text(kErrorDirectoryNotSupported));
    }
    return file;
}

std::expected<std::uint64_t, std::string> free_disk_space(const Path& path) {
    // An empty path stands for the current folder.
    Path at = path.empty() ? Path(L".") : path;
    ULARGE_INTEGER available{};
    while (!::GetDiskFreeSpaceExW(at.c_str(), &available, nullptr, nullptr)) {
        // Walk up while the path is merely missing; a relative path ends at ".".
        const DWORD error = ::GetLastError();
        // A missing C:\a\b is tried as C:\a and then C:\, so the space can be asked for before the
        // folders exist. A root has no relative part and stays itself, which ends the walk in the
        // test below.
        Path parent = at.has_relative_path() ? at.parent_path() : at;
        if (parent.empty()) parent = L".";
        if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) || parent == at) {
            return std::unexpected(error_text(static_cast<int>(error)));
        }
        at = parent;
    }
    // This is the space open to the calling user, so a quota can make it smaller than the free
    // space of the volume.
    return static_cast<std::uint64_t>(available.QuadPart);
}

std::expected<OutputFile, std::string> open_for_append(const Path& path) {
    // Append-only access: every write lands at the end, also with another writer.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only the handle tells failure: OPEN_ALWAYS creates a missing file and sets the last error
    // even when it succeeds with an existing one. Unlike open_for_resume(), this follows a link
    // and allows other writers.
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return OutputFile(as_native(h));
}

std::expected<void, std::string> remove_file(const Path& path) {
    if (::DeleteFileW(path.c_str())) return {};
    // Unlike remove_tree(), a missing file is an error here.
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // The mask holds for an entry that is read-only and not a directory; then remove_one() clears
    // the flag and deletes again. A folder also answers DeleteFileW with access denied, but it is
    // left alone.
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == FILE_ATTRIBUTE_READONLY) {
        return remove_one(path, attributes);
    }
    return std::unexpected(error_text(static_cast<int>(error)));
}

std::expected<void, std::string> remove_regular_file_below(const Path& base, const Path& relative) {
    std::vector<Path> parts(relative.begin(), relative.end());
    // Only plain names may follow one another: a drive, a leading separator, "." or ".." could
    // lead out of base. A separator at the end makes an empty last part and is refused as well.
    const bool plain =
        !relative.has_root_name() && !relative.has_root_directory() && !parts.empty() &&
        std::none_of(parts.begin(), parts.end(), [](const Path& p) { return p.empty() || p == L"." || p == L".."; });
    if (!plain) return std::unexpected(error_text(ERROR_INVALID_PARAMETER));

    // Every directory on the way is opened as itself and held open without
    // FILE_SHARE_DELETE until the end, so none of them can be renamed away or
    // swapped for a junction between the check and the deletion.
    std::vector<UniqueHandle> held;
    // The checks begin with the first part below base; base itself is taken as given.
    Path at = base;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        at /= parts[i];
        const bool last = i + 1 == parts.size();
        // The last part is opened with the right to delete, as the deletion goes through this very
        // handle; the folders before it are only looked at.
        const DWORD access = last ? (DELETE | FILE_READ_ATTRIBUTES) : FILE_READ_ATTRIBUTES;
        const DWORD share =
            last ? (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) : (FILE_SHARE_READ | FILE_SHARE_WRITE);
        HANDLE h = ::CreateFileW(at.c_str(), access, share, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
        held.emplace_back(h);
        BY_HANDLE_FILE_INFORMATION info;
        if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error());
        const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // For a\b\c.txt this demands that a and b are directories and that c.txt is not one; a
        // link is refused in either place.
        if (is_link(info.dwFileAttributes) || directory != !last) {
            return std::unexpected(std::string(last ? "not a regular file" : "not a directory"));
        }
        if (last) {
            // The file is marked for deletion through the checked handle, so the name is not
            // looked up a second time. It disappears when its handles are closed, ours on return.
            FILE_DISPOSITION_INFO disposition{TRUE};
            if (!::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) {
                return std::unexpected(last_error());
            }
        }
    }
    return {};
}

std::expected<void, std::string> hard_link_unshared_file_below(const Path& base, const Path& relative,
                                                               const Path& link) {
    std::vector<Path> parts(relative.begin(), relative.end());
    // The same rule for the relative path as in remove_regular_file_below().
    const bool plain =
        !relative.has_root_name() && !relative.has_root_directory() && !parts.empty() &&
        std::none_of(parts.begin(), parts.end(), [](const Path& p) { return p.empty() || p == L"." || p == L".."; });
    if (!plain) return std::unexpected(error_text(ERROR_INVALID_PARAMETER));

    // As remove_regular_file_below: every directory is held open without
    // FILE_SHARE_DELETE, so none can be swapped for a junction meanwhile.
    std::vector<UniqueHandle> held;
    BY_HANDLE_FILE_INFORMATION file{};
    Path at = base;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        at /= parts[i];
        const bool last = i + 1 == parts.size();
        const DWORD share =
            last ? (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) : (FILE_SHARE_READ | FILE_SHARE_WRITE);
        HANDLE h = ::CreateFileW(at.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
        held.emplace_back(h);
        BY_HANDLE_FILE_INFORMATION info;
        if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error());
        const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (is_link(info.dwFileAttributes) || directory != !last) {
            return std::unexpected(std::string(last ? "not a regular file" : "not a directory"));
        }
        // Keeps the identity and link count of the final file for the comparison after the link
        // has been made.
        if (last) file = info;
    }
    // The file may have no other name, since a change through that name would show through the new
    // link as well.
    if (file.nNumberOfLinks != 1) return std::unexpected(std::string("the file has other hard links"));
    // The new name must not exist yet and must be on the same volume, as a hard link is a second
    // name for the same data.
    if (!::CreateHardLinkW(link.c_str(), at.c_str(), nullptr)) return std::unexpected(last_error());
    // The last name could have been renamed over meanwhile: the link must be that file.
    UniqueHandle made(::CreateFileW(link.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION linked{};
    // Volume serial number and file index together identify a file. A count of exactly 2 means the
    // old name and the new one, so no third link was added in between.
    const bool same = made.get() != INVALID_HANDLE_VALUE && made.get() != nullptr &&
                      ::GetFileInformationByHandle(made.get(), &linked) &&
                      linked.dwVolumeSerialNumber == file.dwVolumeSerialNumber &&
                      linked.nFileIndexHigh == file.nFileIndexHigh && linked.nFileIndexLow == file.nFileIndexLow &&
                      linked.nNumberOfLinks == 2;
    // Our handle is closed first, because a deleted name can linger while a handle to the file is
    // open.
    made.reset();
    if (!same) {
        ::DeleteFileW(link.c_str());
        return std::unexpected(std::string("the file changed while it was linked"));
    }
    return {};
}

std::expected<void, std::string> write_file_atomically(const Path& path, std::string_view content) {
    Path tmp = path;
    // The temporary file lies beside the target, so the rename stays on one volume. For
    // settings.json and process 1234 it is settings.json.tmp-1234; the number keeps two processes
    // apart, and two threads of one process must not write the same path at once.
    tmp += fmt::format(".tmp-{}", current_process_id());
    // A file left over under the same temporary name is emptied and used again.
    auto file = create_file_no_follow(tmp);
    if (!file) return std::unexpected(file.error());
    auto step = file->write_all(content.data(), content.size());
    // The content is flushed before the rename; otherwise a power failure could leave the final
    // name on a file whose data had not reached the disk.
    if (step) step = file->sync();
    if (step) step = file->close();
    if (step) step = rename_replace(tmp, path);
    // Each step runs only if the one before succeeded, so a failure leaves the old file at path as
    // it was. After a failed write the temporary file may still be open, and deleting it works
    // because create_file_no_follow() shares deletion.
    if (!step) {
        ::DeleteFileW(tmp.c_str());
        return std::unexpected(step.error());
    }
    return {};
}

// There are three outcomes: an error, an empty optional when someone else holds the lock, and the
// FileLock. The lock lasts as long as its handle is open, so the caller has to keep the FileLock;
// the system drops it when the process ends.
std::expected<std::optional<FileLock>, std::string> try_lock_file(const Path& path) {
    // A handle made without inheritable security attributes stays out of the
    // processes this one starts. The link itself is opened, then refused.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    FileLock lock(as_native(h));
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error());
    if (is_link(info.dwFileAttributes)) return std::unexpected(error_text(ERROR_CANT_RESOLVE_FILENAME));
    // One byte at offset 0 is locked, which Windows allows even in an empty file. The file was
    // opened with full sharing so that a competitor fails at the lock, where "taken" can be told
    // from an error, and not at the opening.
    OVERLAPPED first_byte{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first_byte)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::optional<FileLock>{};
        return std::unexpected(error_text(static_cast<int>(error)));
    }
    return std::optional<FileLock>{std::move(lock)};
}

std::expected<void, std::string> open_url(const std::string& url) {
    // The shell opens anything it has a handler for; only web addresses go there.
    if (!text::is_http_url(url)) {
        return std::unexpected(fmt::format("not an http or https address: {}", url));
    }
    const std::wstring wide = widen(url);
    // The return value is a number in the guise of a handle: above 32 means success. Even then the
    // address has only been handed to the shell; whether a page appears is not known.
    const auto result = reinterpret_cast<std::intptr_t>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) return std::unexpected(last_error());
    return {};
}

std::chrono::system_clock::time_point utc_now() { return std::chrono::system_clock::now(); }

std::int64_t unix_seconds_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(utc_now().time_since_epoch()).count();
    // A clock set before 1970 gives 0, not a negative number.
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Large freed blocks of the process heap are decommitted; the rest stays for reuse. The
// result is only the largest free block.
void release_free_memory() { (void)HeapCompact(GetProcessHeap(), 0); }

unsigned usable_cores() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // The affinity mask has one bit for each processor this process may use, so a restricted
    // process gets its own smaller count: 0xF gives 4. The mask can be 0 when its threads are
    // spread over several processor groups, and then the fallback below answers.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    }
    // hardware_concurrency() may return 0 when it does not know; the result here is at least 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

// Every thread already allocates from the one process heap.
void use_one_heap_for_all_threads() {}

std::expected<void*, std::string> open_shared_library(const char* file_name) {
    // From the system folder only, never the working or the program's folder.
    HMODULE library = ::LoadLibraryExW(path_from_utf8(file_name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) return std::unexpected(fmt::format("{}: {}", file_name, last_error()));
    // The library stays loaded for the life of the process unless the caller frees it, so
    // functions found in it remain callable.
    return static_cast<void*>(library);
}

void* shared_library_function(void* library, const char* name) {
    // Gives null when the library has no such function. The caller casts the result to the exact
    // type, calling convention included, because nothing here can check it.
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace kestro::platform
