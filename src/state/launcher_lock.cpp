// The data directory's lock file, taken once and kept for the life of the process.
#include "state/launcher_lock.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "platform/platform.hpp"
#include "state/paths.hpp"

namespace kestro::state {

namespace fs = std::filesystem;

std::filesystem::path launcher_lock_path(const std::filesystem::path& data_dir) { return data_dir / "launcher.lock"; }

std::filesystem::path launcher_lock_path() { return launcher_lock_path(data_dir()); }

bool hold_launcher_lock() { return hold_launcher_lock(data_dir()); }

bool hold_launcher_lock(const std::filesystem::path& data_dir) {
    // Keyed by path: a process that points at another data directory (tests do) locks that one.
    static std::optional<std::pair<fs::path, platform::FileLock>> held;
    fs::path path = launcher_lock_path(data_dir);
    if (held && held->first == path) return true;
    (void)platform::create_directories(path.parent_path());  // taking the lock then fails and says why
    auto taken = platform::try_lock_file(path);
    if (!taken) {
        platform::write_diagnostic_line(fmt::format("Warning: going on without the launcher lock {}: {}",
                                                    platform::path_text(path), taken.error()));
        return true;
    }
    if (!*taken) return false;
    held.emplace(path, std::move(**taken));
    return true;
}

}  // namespace kestro::state
