// Child side of the self-update: replaces the old launcher and relaunches it.
#include "self_update/child.hpp"

#include <fmt/format.h>

#include <utility>

#include "install/install_release.hpp"
#include "install/launch.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "state/context.hpp"
#include "state/launcher_lock.hpp"
#include "state/paths.hpp"

namespace kestro::self_update {

namespace fs = std::filesystem;

namespace {

// Copies left by earlier children (each names its own pid) would pile up otherwise.
void remove_leftover_copies(const fs::path& target) {
    if (!target.has_parent_path() || !target.has_filename()) return;
    auto entries = platform::list_directory(target.parent_path());
    if (!entries) return;
    std::string prefix = platform::path_text(target.filename()) + ".updating-";
    for (const auto& entry : *entries) {
        if (!entry.name.starts_with(prefix)) continue;
        std::error_code ec;
        fs::remove(entry.path, ec);
    }
}

[[nodiscard]] std::expected<void, std::string> replace_target(const fs::path& staged, const fs::path& temporary,
                                                              const fs::path& target, const ChildOptions& options) {
    if (auto copied = platform::copy_file_overwrite(staged, temporary); !copied) {
        return std::unexpected(fmt::format("Failed to copy {} to {}: {}", platform::path_text(staged),
                                           platform::path_text(temporary), copied.error()));
    }
    // The copy must stay runnable whatever permissions the staged file had.
    (void)platform::make_executable(temporary);  // a copy that cannot run fails the relaunch, which is logged
    auto renamed = options.rename(temporary, target);
    for (auto delay : options.retry_delays) {
        if (renamed) break;
        options.sleep_before_retry(delay);
        renamed = options.rename(temporary, target);
    }
    if (!renamed) {
        std::error_code ec;
        fs::remove(temporary, ec);
        return std::unexpected(fmt::format("Failed to replace {} with {}: {}", platform::path_text(target),
                                           platform::path_text(temporary), renamed.error()));
    }
    return {};
}

// The parent holds the lock until it ends, and it never waits for the child
// beyond its short watch, so this wait cannot deadlock with it.
// A context without a lock takes none.
bool wait_for_launcher_lock(const state::Context& context, const ChildOptions& options) {
    if (!context.lock) return true;
    auto deadline = platform::monotonic_now() + options.lock_wait;
    while (!context.lock->try_take()) {
        if (platform::monotonic_now() >= deadline) return false;
        std::this_thread::sleep_for(options.parent_poll);
    }
    return true;
}

}  // namespace

fs::path temporary_copy_path(const fs::path& target, std::uint32_t pid) {
    fs::path copy = target;
    copy += fmt::format(".updating-{}", pid);
    return copy;
}

void wait_for_parent_exit(std::uint32_t pid, std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
    auto deadline = platform::monotonic_now() + wait;
    while (platform::monotonic_now() < deadline) {
        if (!platform::process_is_running(pid)) return;
        std::this_thread::sleep_for(poll);
    }
}

void launch_installed_fallback(const fs::path& data_dir, std::uint32_t parent,
                               const std::vector<std::string>& relaunch_args, const ChildOptions& options) {
    wait_for_parent_exit(parent, options.parent_wait, options.parent_poll);
    if (platform::process_is_running(parent)) {
        append_self_update_log(data_dir, "child: parent still alive; leaving the launch to it");
        return;
    }
    bool imagej = install::launch_mode_from_mode_option(relaunch_args).value_or(false);
    if (auto launched = install::launch_application(state::instance_dir(data_dir), imagej); launched) {
        append_self_update_log(data_dir, "child: fallback launched the installed snapshot");
    } else {
        append_self_update_log(data_dir, fmt::format("child: fallback launch failed: {}", launched.error()));
    }
}

int run_self_update_child(const state::Context& context, const fs::path& target, const fs::path& staging,
                          std::uint32_t parent, const std::vector<std::string>& relaunch_args) {
    return run_self_update_child(context, target, staging, parent, relaunch_args, ChildOptions{});
}

int run_self_update_child(const state::Context& context, const fs::path& target, const fs::path& staging,
                          std::uint32_t parent, const std::vector<std::string>& relaunch_args,
                          const ChildOptions& options) {
    const fs::path& data_dir = context.data_dir;
    const fs::path settings_path = state::settings_path(data_dir);
    append_self_update_log(data_dir, fmt::format("child: start target={} staging={}", platform::path_text(target),
                                                 platform::path_text(staging)));
    wait_for_parent_exit(parent, options.parent_wait, options.parent_poll);
    // Another launcher the user started meanwhile may hold the data folder for
    // long (an open dialog): the update is then left to it. Its start drops the
    // pending record, and no cooldown is set, so it can try again at once; the
    // note of the hand-over goes too, so that no later start takes this for a loop.
    if (!wait_for_launcher_lock(context, options)) {
        append_self_update_log(data_dir, "child: another launcher holds the data folder; leaving the update to it");
        forget_update_attempt(data_dir);
        return 1;
    }
    // Only under the lock: a launcher between the two renames of its swap would
    // otherwise see its backup moved back.
    (void)install::recover_interrupted_swap(
        data_dir, platform::rename_replace);  // the next start under the lock tries again and reports it

    state::Config config = state::load_config(settings_path);
    auto pending = std::exchange(config.pending_launcher_update, std::nullopt);
    fs::path temporary = temporary_copy_path(target, platform::current_process_id());
    remove_leftover_copies(target);

    fs::path staged = staging / "extract" / LAUNCHER_EXECUTABLE;
    auto applied = replace_target(staged, temporary, target, options);
    if (!applied) config.pending_launcher_update = pending;
    if (auto saved = state::save_config_to(config, settings_path); !saved) {
        applied = std::unexpected(fmt::format("Failed to save pending-update flag to {}: {}",
                                              platform::path_text(settings_path), saved.error()));
    }

    if (!applied) {
        append_self_update_log(data_dir, fmt::format("child: apply failed: {}", applied.error()));
        std::int64_t now = platform::unix_seconds_now();
        state::Config cooled = state::load_config(settings_path);
        cooled.launcher_update_retry_after = now + RETRY_COOLDOWN_SECONDS;
        (void)state::save_config_to(cooled, settings_path);  // without it the next start tries again
        // This cooldown is the whole verdict: the next start must not renew it.
        forget_update_attempt(data_dir);
        launch_installed_fallback(data_dir, parent, relaunch_args, options);
        return 1;
    }

    state::Config current = state::load_config(settings_path);
    if (current.launcher_update_retry_after) {
        current.launcher_update_retry_after.reset();
        (void)state::save_config_to(current, settings_path);  // an old cooldown only delays the next update
    }
    // Applied: whether it took effect is for the relaunched launcher to tell (an
    // artifact may hold an older launcher than announced).
    settle_update_attempt(data_dir);
    append_self_update_log(data_dir, fmt::format("child: applied update to {}", platform::path_text(target)));
    auto relaunched = platform::spawn_process(target, relaunch_args);
    if (relaunched) return 0;
    append_self_update_log(data_dir, fmt::format("child: relaunch failed: Failed to relaunch {}: {}",
                                                 platform::path_text(target), relaunched.error()));
    launch_installed_fallback(data_dir, parent, relaunch_args, options);
    return 1;
}

}  // namespace kestro::self_update
