// The data directory's lock file, kept while its owners live.
#include "state/launcher_lock.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/diagnostics.hpp"
#include "platform/files.hpp"

namespace kestro::state {

// Takes the lock on one file in the data directory without ever waiting for it. A call that gets
// the lock, or finds that none can be had, settles the answer for good; only a lock held elsewhere
// leaves both members unset, so that a later call tries again.
std::filesystem::path launcher_lock_path(const std::filesystem::path& data_dir) { return data_dir / "launcher.lock"; }

LauncherLock::LauncherLock(std::filesystem::path data_dir) : path_(launcher_lock_path(data_dir)) {}

bool LauncherLock::try_take() {
    if (held_ || unavailable_) return true;
    (void)platform::create_directories(path_.parent_path());  // try_lock_file reports a folder that is missing
    auto taken = platform::try_lock_file(path_);
    if (!taken) {
        platform::write_diagnostic_line(fmt::format("Warning: going on without the launcher lock {}: {}",
                                                    platform::path_text(path_), taken.error()));
        unavailable_ = true;
        return true;
    }
    // No error, but no lock either: another owner has it.
    if (!*taken) return false;
    held_.emplace(std::move(**taken));
    return true;
}

}  // namespace kestro::state
