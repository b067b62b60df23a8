// For the Win32 files of the platform layer: the handles they keep as integers,
// links, and an error code that older mingw headers lack.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

namespace kestro::platform {

// "An operation is not supported on a directory." (winerror.h; older mingw headers lack it)
constexpr int kErrorDirectoryNotSupported = 336;

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

inline HANDLE as_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
inline std::intptr_t as_native(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// A symbolic link or a junction (any reparse point): opened as itself, never followed.
inline bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

}  // namespace kestro::platform
