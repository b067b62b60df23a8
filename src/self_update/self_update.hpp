// The launcher's own update: the parent side that stages and hands over, the
// child side that replaces and relaunches, the log both write, and the start-up clean-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/launcher_version.hpp"
#include "domain/release_types.hpp"
#include "messages/task_reporter.hpp"
#include "state/config.hpp"

namespace kestro::state {
struct Context;  // state/context.hpp
}  // namespace kestro::state

namespace kestro::self_update {

inline constexpr const char* LAUNCHER_DOWNLOAD_NAME = "Launcher (Windows .zip)";
inline constexpr const char* LAUNCHER_EXECUTABLE = "kestro-launcher-win64.exe";

// Parent side. Returns when no update is due or the attempt failed (reported as
// LauncherUpdateFailed); ends the process with status 0 once the child has it.
// Stages in the context's temporary folder; records in its data folder.
void start_launcher_update(const state::Context& context, const domain::ReleaseData& release,
                           const state::Config& config, const messages::TaskReporter& reporter);

// One line "[{unix seconds} {pid}] {message}" appended to data_dir/self-update.log.
void append_self_update_log(const std::filesystem::path& data_dir, std::string_view message);

// The note of a hand-over in data_dir/launcher-update-attempt: the version handed
// over and, until the child says how it ended, the child's process id. The
// parent writes it before the child starts (then again with the child's id) and
// forgets it when the hand-over fails. The child forgets it when it fails (it
// sets its own cooldown) or leaves the update to another launcher, and settles it
// (drops its id) once it has applied: the relaunched launcher then judges it.
void record_update_attempt(const std::filesystem::path& data_dir, std::string_view version,
                           std::optional<std::uint32_t> child = std::nullopt);
void forget_update_attempt(const std::filesystem::path& data_dir);
void settle_update_attempt(const std::filesystem::path& data_dir);

// Start-up: reads the note. One whose child still runs is left for later.
// Otherwise it is removed, and when this launcher is still older than the
// version noted, the hand-over did not take effect without the child saying why
// (an artifact that holds an older launcher, a child that died): logs it, sets
// the one-hour cooldown in `config` and saves it to data_dir's settings. True then.
bool check_update_attempt(const std::filesystem::path& data_dir, state::Config& config);

// Start-up: drops a leftover pending record (and a staged file in the context's
// temporary folder that fails its check), saves to the context's settings.
void clear_pending_launcher_update(const state::Context& context, state::Config& config);

// Child side; returns the process exit status (0 or 1). Its settings, log, lock
// and instance are those of the context's data folder.
int run_self_update_child(const state::Context& context, const std::filesystem::path& target,
                          const std::filesystem::path& staging, std::uint32_t parent,
                          const std::vector<std::string>& relaunch_args);

}  // namespace kestro::self_update
