// The note of a hand-over to the self-update child, read back at the next start
// to tell an update that took from one that left the old launcher in place.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/platform.hpp"
#include "self_update/self_update.hpp"
#include "state/paths.hpp"

namespace kestro::self_update {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kCooldownSeconds = 3600;

fs::path attempt_path(const fs::path& data_dir) { return data_dir / "launcher-update-attempt"; }

}  // namespace

void record_update_attempt(const fs::path& data_dir, std::string_view version) {
    (void)platform::create_directories(data_dir);
    (void)platform::write_file_atomically(attempt_path(data_dir), version);
}

void forget_update_attempt(const fs::path& data_dir) { (void)platform::remove_file(attempt_path(data_dir)); }

bool check_update_attempt(const fs::path& data_dir, state::Config& config) {
    fs::path path = attempt_path(data_dir);
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    auto file = platform::open_for_reading(path);
    std::string version;
    if (file) {
        version.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), 64)));
        auto read = file->read_at(0, version.data(), version.size());
        version.resize(read ? *read : 0);
    }
    forget_update_attempt(data_dir);
    auto wanted = parse_launcher_version(version);
    auto running = parse_launcher_version(LAUNCHER_VERSION);
    if (!wanted || !running || *running >= *wanted) return false;
    // The artifact held an older launcher than announced: every start would hand
    // over again. Treated like a failed apply, so the next try waits an hour.
    append_self_update_log(
        data_dir, fmt::format("parent: update to {} did not take effect (still {}); retry cooldown set", version,
                              LAUNCHER_VERSION));
    config.launcher_update_retry_after = platform::unix_seconds_now() + kCooldownSeconds;
    (void)state::save_config_to(config, state::settings_path(data_dir));
    return true;
}

}  // namespace kestro::self_update
