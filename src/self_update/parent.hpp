// Parent side of the launcher's self-update: the decision, staging and
// verification of the new launcher, and the hand-over to the --self-update child.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "self_update/self_update.hpp"

namespace kestro::self_update {

inline constexpr const char* STAGING_PREFIX = "kestro-launcher-update-";
inline constexpr std::chrono::hours STALE_STAGING_AGE{24};

// What start_launcher_update takes from its surroundings. The defaults are the
// real launcher; tests replace the target (the test binary is no launcher), the
// watch times and the process exit.
struct ParentOptions {
    // The executable to replace; unset: the running executable.
    std::optional<std::filesystem::path> target;
    // What the child relaunches the target with; unset: this process's arguments after argv[0].
    std::optional<std::vector<std::string>> relaunch_args;
    // How long the child may still report a failure, and how often it is asked.
    std::chrono::milliseconds watch = std::chrono::seconds(2);
    std::chrono::milliseconds watch_poll = std::chrono::milliseconds(50);
    // Ends the process once the child has the update. Only a test's replacement returns.
    std::function<void(int)> exit = [](int status) { platform::exit_process(status); };
};

// start_launcher_update with explicit options; same contract (worker thread). The
// staging folder is made in the context's temporary folder, its stale siblings
// judged by the context's clock.
void start_launcher_update(const state::Context& context, const domain::ReleaseData& release,
                           const state::Config& config, const messages::TaskReporter& reporter,
                           const ParentOptions& options);

// temp / "kestro-launcher-update-{version}-{pid}". The version must already have
// passed parse_launcher_version, which leaves only digits, "+" and "."; anything
// else (which could climb out of `temp`) is refused.
[[nodiscard]] std::expected<std::filesystem::path, std::string> staging_dir_for(const std::filesystem::path& temp,
                                                                                std::string_view version,
                                                                                std::uint32_t pid);

// Deletes every real directory in `temp` named "kestro-launcher-update-..." that is
// at least 24 hours old, except `current`. Best effort: every error is ignored.
void remove_stale_staging_dirs(const std::filesystem::path& temp, const std::filesystem::path& current,
                               std::chrono::system_clock::time_point now);

// "exit code: 1", "exit code: 0xc0000005" (bit 31 set), or "signal 9 (Killed)".
std::string format_exit_status(const platform::ExitInfo& info);

}  // namespace kestro::self_update
