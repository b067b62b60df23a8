// Moving and dropping a ChildProcess, the same on every system.
#include <utility>

#include "platform/native_handle.hpp"
#include "platform/process.hpp"

namespace kestro::platform {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : native_(other.native_), pid_(other.pid_), reaped_(other.reaped_) {
    other.native_ = -1;
    other.pid_ = 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release_child_native(native_);
        native_ = other.native_;
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        other.native_ = -1;
        other.pid_ = 0;
    }
    return *this;
}

// Dropping the handle neither waits for nor ends the process. On POSIX an unreaped
// child becomes a zombie until this process ends, which is at most seconds later
// for the launcher.
ChildProcess::~ChildProcess() { release_child_native(native_); }

}  // namespace kestro::platform
