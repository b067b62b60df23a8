// For the platform layer's own files: closing the OS handle that OutputFile,
// InputFile and FileLock keep as an integer (a descriptor on POSIX, a HANDLE on
// Windows), so that their moves can be written once.
#pragma once

#include <cstdint>

namespace kestro::platform {

// Closes `native` unless it is -1 (no handle).
void close_native(std::intptr_t native);

}  // namespace kestro::platform
