// The file lock on Windows: LockFileEx on a handle that no child inherits.
#include <windows.h>

#include <utility>

#include "platform/common_win32.hpp"
#include "platform/file_lock.hpp"
#include "platform/last_error.hpp"
#include "platform/os_error.hpp"

namespace kestro::platform {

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
    OVERLAPPED first_byte{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first_byte)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::optional<FileLock>{};
        return std::unexpected(error_text(static_cast<int>(error)));
    }
    return std::optional<FileLock>{std::move(lock)};
}

}  // namespace kestro::platform
