// Libraries of the system opened while the process runs.
#pragma once

#include <expected>
#include <string>

namespace kestro::platform {

// Opens a shared library of the system by its file name ("libcurl.so.4"), its
// symbols kept to itself. It stays open for the life of the process.
[[nodiscard]] std::expected<void*, std::string> open_shared_library(const char* file_name);

// The address of the function `name` in an opened library; nullptr when absent.
void* shared_library_function(void* library, const char* name);

}  // namespace kestro::platform
