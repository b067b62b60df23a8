// One launcher at a time: the lock on the data directory that serialises
// everything that changes it (install and swap, settings writes, the
// self-update child's replacement).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/file_lock.hpp"

namespace kestro::state {

// data_dir / "launcher.lock"
std::filesystem::path launcher_lock_path(const std::filesystem::path& data_dir);

// The lock of one data directory, held from a successful try_take until the
// object goes (or the process ends: the OS releases it, also after a crash).
// Every copy of the context shares one (Context::lock), so a task that may
// still be renaming in the instance keeps it held after the window and main
// have let go of theirs: a detached task ends only with the process, and the
// lock with it.
class LauncherLock {
public:
    explicit LauncherLock(std::filesystem::path data_dir);
    LauncherLock(const LauncherLock&) = delete;
    LauncherLock& operator=(const LauncherLock&) = delete;

    // Tries, without waiting, to take the lock; true once held (later calls are
    // true at once). Also true when no lock can be had at all (say, a read-only
    // data folder): a lock that cannot exist must not keep the user from the
    // application; standard error says why, once. One thread at a time (the
    // window's, or the child's only thread).
    bool try_take();

private:
    std::filesystem::path path_;
    std::optional<platform::FileLock> held_;
    bool unavailable_ = false;
};

}  // namespace kestro::state
