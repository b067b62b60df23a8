// For the platform layer's own files: letting go of the OS handle that OutputFile,
// InputFile, FileLock and ChildProcess keep as an integer (a descriptor or process id
// on POSIX, a HANDLE on Windows), so that their moves can be written once.
#pragma once

#include <cstdint>

namespace kestro::platform {

// Closes `native` unless it is -1 (no handle).
void close_native(std::intptr_t native);

// Lets go of a ChildProcess's handle: Windows closes the process handle (neither
// waiting for nor ending the process); POSIX keeps only the process id, so nothing.
void release_child_native(std::intptr_t native);

}  // namespace kestro::platform
