// Shared libraries on POSIX: dlopen.
#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace kestro::platform {

// Opens libraries with dlopen and finds functions with dlsym; RTLD_NOW resolves undefined symbols
// up front, so a missing one fails the open, not a later call.
std::expected<void*, std::string> open_shared_library(const char* file_name) {
    if (void* library = dlopen(file_name, RTLD_NOW | RTLD_LOCAL)) return library;
    const char* why = dlerror();
    return std::unexpected(std::string(why ? why : file_name));
}

void* shared_library_function(void* library, const char* name) { return dlsym(library, name); }

}  // namespace kestro::platform
