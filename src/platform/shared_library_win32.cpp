// Shared libraries on Windows: LoadLibraryExW from the system folder.
#include <windows.h>

#include <fmt/format.h>

#include "platform/last_error.hpp"
#include "platform/paths.hpp"
#include "platform/shared_library.hpp"

namespace kestro::platform {

std::expected<void*, std::string> open_shared_library(const char* file_name) {
    // From the system folder only, never the working or the program's folder.
    HMODULE library = ::LoadLibraryExW(path_from_utf8(file_name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) return std::unexpected(fmt::format("{}: {}", file_name, last_error()));
    return static_cast<void*>(library);
}

void* shared_library_function(void* library, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace kestro::platform
