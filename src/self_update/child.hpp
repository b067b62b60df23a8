// Child side of the launcher's self-update: waits for the old launcher to end,
// swaps the staged executable in, and relaunches it (or the application).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "self_update/self_update.hpp"

namespace kestro::self_update {

// Waits before each retry of the rename: eight attempts, 9.75 s of waiting at most,
// which covers the time the system keeps the old executable in use.
inline const std::vector<std::chrono::milliseconds> REPLACE_RETRY_DELAYS = {
    std::chrono::milliseconds(250),  std::chrono::milliseconds(500),  std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(2000)};

inline constexpr std::chrono::milliseconds PARENT_WAIT{10000};
inline constexpr std::chrono::milliseconds PARENT_POLL{200};
inline constexpr std::int64_t RETRY_COOLDOWN_SECONDS = 3600;

using RenameFn =
    std::function<std::expected<void, std::string>(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Timing and the rename, replaceable so tests run in milliseconds and can hold the target.
struct ChildOptions {
    std::chrono::milliseconds parent_wait = PARENT_WAIT;
    std::chrono::milliseconds parent_poll = PARENT_POLL;
    std::vector<std::chrono::milliseconds> retry_delays = REPLACE_RETRY_DELAYS;
    std::function<void(std::chrono::milliseconds)> sleep_before_retry = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
    RenameFn rename = platform::rename_replace;
    // How long the child waits for the launcher lock after the parent's end (asked every parent_poll).
    std::chrono::milliseconds lock_wait = PARENT_WAIT;
};

// run_self_update_child with explicit options; same contract.
int run_self_update_child(const state::Context& context, const std::filesystem::path& target,
                          const std::filesystem::path& staging, std::uint32_t parent,
                          const std::vector<std::string>& relaunch_args, const ChildOptions& options);

// Returns once `pid` has ended or is unknown, or after `wait` (checked every `poll`).
void wait_for_parent_exit(std::uint32_t pid, std::chrono::milliseconds wait = PARENT_WAIT,
                          std::chrono::milliseconds poll = PARENT_POLL);

// Starts the installed application (mode from "--mode" in `relaunch_args`) unless
// the parent is still alive after another wait; the parent then launches it itself.
// The instance and the log are data_dir's.
void launch_installed_fallback(const std::filesystem::path& data_dir, std::uint32_t parent,
                               const std::vector<std::string>& relaunch_args, const ChildOptions& options = {});

// The target's path with ".updating-{pid}" appended: the copy renamed over the target.
std::filesystem::path temporary_copy_path(const std::filesystem::path& target, std::uint32_t pid);

}  // namespace kestro::self_update
