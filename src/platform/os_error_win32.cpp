// The text of a Windows error code, from the system in UTF-16.
#include <windows.h>

#include <fmt/format.h>

#include "platform/last_error.hpp"
#include "platform/os_error.hpp"
#include "platform/utf16_win32.hpp"

namespace kestro::platform {

std::string error_text(int code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, hence the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone,
    // since no arguments are passed for them.
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // A failed lookup leaves length 0 and a null pointer, which gives an empty text here and the
    // fallback wording below.
    std::wstring text(buffer != nullptr ? buffer : L"", length);
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    if (text.empty()) text = L"Unknown error";
    return fmt::format("{} (os error {})", lossy(text), code);
}

std::string error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category()) return error_text(ec.value());
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::string last_error() { return error_text(static_cast<int>(::GetLastError())); }

}  // namespace kestro::platform
