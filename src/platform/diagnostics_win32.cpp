// The diagnostic lines on Windows: the file copy, then standard error when there is one; the message box.
#include <windows.h>

#include <string>

#include "platform/diagnostic_log.hpp"
#include "platform/diagnostics.hpp"
#include "platform/utf16_win32.hpp"

namespace kestro::platform {

void write_diagnostic_line(std::string_view line) noexcept {
    // One write per line keeps lines of different threads apart. A console takes
    // UTF-16 (its code page may not be UTF-8); a file or pipe gets UTF-8 bytes.
    // Without a standard error (a GUI-subsystem start) only the log file has it.
    append_to_diagnostic_log(line);
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    try {
        DWORD mode = 0;
        DWORD written = 0;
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
    try {
        const std::wstring wide_title = widen(title);
        const std::wstring wide_text = widen(text);
        ::MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    } catch (...) {
        // Out of memory while reporting: standard error has the line.
    }
}

}  // namespace kestro::platform
