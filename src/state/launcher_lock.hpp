// One launcher at a time: the lock on the data directory that serialises
// everything that changes it (install and swap, settings writes, the
// self-update child's replacement).
#pragma once

#include <filesystem>

namespace kestro::state {

// data_dir / "launcher.lock"
std::filesystem::path launcher_lock_path(const std::filesystem::path& data_dir);
std::filesystem::path launcher_lock_path();

// Tries, without waiting, to take the lock; true once this process holds it,
// which it then keeps until it ends (the OS releases it, also after a crash).
// Later calls for the same data directory are true at once. Also true when no
// lock can be had at all (say, a read-only data folder): a lock that cannot
// exist must not keep the user from the application; standard error says why.
// Called from one thread at a time (the window's, or the child's only thread).
bool hold_launcher_lock(const std::filesystem::path& data_dir);
bool hold_launcher_lock();

}  // namespace kestro::state
