// The window's record and everything it does that is not drawing: applying
// task messages, the launch step, the countdown and the actions of a click.
// All of it runs on the window's thread; tests drive it without a window.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/release_types.hpp"
#include "gui/textures.hpp"
#include "gui/ui_state.hpp"
#include "messages/cancel_flag.hpp"
#include "messages/post_message.hpp"
#include "messages/task_reporter.hpp"
#include "platform/clock.hpp"
#include "state/config.hpp"
#include "state/context.hpp"
#include "state/paths.hpp"

namespace kestro::gui {

using Instant = platform::MonotonicClock::time_point;

inline constexpr std::chrono::seconds AUTO_UPDATE_DELAY{5};
inline constexpr std::chrono::milliseconds kUpToDateLaunchDelay{1500};
inline constexpr std::chrono::milliseconds kLockRetryDelay{200};

enum class LaunchKind { RecordInstall, RecordLaunch, Offline };

// The window's context as the logic sees it: repaint requests (from any
// thread) and the close command (window thread only).
class UiContext : public messages::RepaintHandle {
public:
    virtual void request_close() = 0;
};
using UiContextPtr = std::shared_ptr<UiContext>;

// What the logic takes from the outside world; tests replace single pieces.
struct AppServices {
    std::function<Instant()> now;
    std::function<std::chrono::system_clock::time_point()> utc_now;
    std::function<void(state::Config, messages::TaskReporter)> start_check_task;
    std::function<void(domain::ReleaseData, messages::TaskReporter)> start_install_task;
    std::function<std::expected<void, std::string>(const std::filesystem::path&, bool)> launch;
    // Writes the settings; a failure's text starts with the file's path.
    std::function<std::expected<void, std::string>(const state::Config&)> save;
    // One launcher at a time: true once this process holds the launcher lock
    // (asked without waiting, again every frame while false). Unset: no lock.
    std::function<bool()> hold_lock;
    // Run once the lock is held, before the first check: the settings to check with.
    // Unset: the settings the window was created with.
    std::function<state::Config()> prepare;
    // One diagnostic line: every failure text in full, since the panel may show only its start.
    std::function<void(std::string_view)> diagnostic;
    // Whether a build is in the instance directory. Unset: none.
    std::function<bool()> is_installed;
    // The release whose installation failed last (read, then write or clear with nullopt).
    // Unset: none is kept.
    std::function<std::optional<std::string>()> failed_update;
    std::function<void(const std::optional<std::string>&)> record_failed_update;
    // Removes what a download of this version left behind (the user skipped it). Unset: nothing.
    std::function<void(const std::string&)> forget_download;
    // Where the installed build is started from.
    std::filesystem::path instance_dir;

    // The context's clocks and folders (the instance directory, the settings and
    // failed-update files of its data directory), tasks on detached threads,
    // launch_application, the diagnostics line.
    static AppServices real(const state::Context& context);
};

struct LauncherApp {
    state::Config config;
    messages::MessageReceiver receiver;
    std::optional<Texture> logo_light;
    std::optional<Texture> logo_dark;
    std::optional<IconSet> icons;
    std::string mockup_version = "6.0.0-snapshot42";
    std::optional<domain::ReleaseData> offer;
    UiState state = ui::Checking{};
    std::optional<Instant> launch_deadline;
    std::optional<Instant> update_countdown;
    messages::CancelFlag cancel_flag = messages::make_cancel_flag();
    bool launch_mode = false;
    bool auto_countdown_allowed = true;
    bool waiting_for_lock = false;  // another launcher holds the lock; Checking is shown meanwhile
    bool mockup = false;
    int theme_override = 0;  // mockup only: 0 system, 1 light, 2 dark
    int mockup_state = 0;    // mockup only: index of the sample state
    AppServices services;
};

// Creation minus theme and assets (the window adds those): a channel, a cancel
// flag and, unless mockup, the check task with a copy of the settings, once
// this launcher holds the lock (until then it shows Checking and asks each frame).
LauncherApp create_launcher_app(state::Config config, bool launch_mode, bool mockup, const UiContextPtr& ctx,
                                AppServices services);

void apply_message(LauncherApp& app, const UiContextPtr& ctx, domain::WorkerMessage message);

// Applies every waiting message in order, each followed by a repaint request.
void drain_messages(LauncherApp& app, const UiContextPtr& ctx);

void check_launch_deadline(LauncherApp& app, const UiContextPtr& ctx);

void launch_step(LauncherApp& app, const UiContextPtr& ctx, LaunchKind kind, const std::string& version);

// 2026-03-05T07:09:02Z
std::string utc_time_text(std::chrono::system_clock::time_point time);

// Whole seconds left until `deadline`, a started second counting as full; 0 once passed.
std::uint64_t countdown_seconds_left(Instant deadline, Instant now);

// The update dialog's rule, first thing in each frame of UpdateAvailable:
// start the countdown when none runs, auto_update is on and it is still allowed.
void start_countdown_if_due(LauncherApp& app);

// The check box of the update dialog switched to `value` (saves unless mockup).
void set_auto_update(LauncherApp& app, bool value);

// Steps of a normal-mode frame around the drawing of the content.
struct FrameStart {
    bool countdown_expired = false;
};
FrameStart begin_frame(LauncherApp& app, const UiContextPtr& ctx);  // drain, countdown, launch deadline
void end_frame(LauncherApp& app, const UiContextPtr& ctx, PanelAction action,
               FrameStart start);  // repaint scheduling, expiry, the action

void carry_out_action(LauncherApp& app, const UiContextPtr& ctx, PanelAction action);

// Mockup mode: the ten state labels in bar order, and the sample state for an index.
inline constexpr int kMockupStateCount = 10;
const char* mockup_state_label(int index);
UiState mockup_sample_state(int index, const std::string& version);

}  // namespace kestro::gui
