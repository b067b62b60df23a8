// The window's logic without its drawing: messages to states, the launch step,
// the countdown, repaint scheduling and the actions of a click.
#include "gui/launcher_app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "install/launch.hpp"
#include "install/stale_downloads.hpp"
#include "platform/diagnostics.hpp"
#include "state/failed_update.hpp"
#include "state/launcher_lock.hpp"
#include "state/paths.hpp"
#include "tasks/start_up.hpp"
#include "tasks/tasks.hpp"

namespace kestro::gui {

namespace {

namespace msg = messages;
using std::chrono::milliseconds;

void repaint(const UiContextPtr& ctx) {
    if (ctx) ctx->request_repaint();
}

// Never asks for less than 1 ms, so a remainder that rounds to zero still gives a real delay.
void repaint_after(const UiContextPtr& ctx, milliseconds delay) {
    if (ctx) ctx->request_repaint_after(std::max(delay, milliseconds(1)));
}

// The panels show only what fits of a failure text; the whole of it goes here.
void show_failure(LauncherApp& app, UiState state, const std::string& text) {
    if (app.services.diagnostic) app.services.diagnostic(text);
    app.state = std::move(state);
}

// A failed save changes nothing the window shows; its reason goes to the diagnostics.
void save_settings(LauncherApp& app) {
    auto saved = app.services.save(app.config);
    if (!saved && app.services.diagnostic) {
        app.services.diagnostic(fmt::format("Failed to save settings: {}", saved.error()));
    }
}

void close_window(const UiContextPtr& ctx) {
    if (ctx) ctx->request_close();
}

// A new task always gets a new channel and flag; dropping the old receiver
// makes the superseded task's messages go nowhere.
msg::TaskReporter replace_channel(LauncherApp& app, const UiContextPtr& ctx) {
    auto [sender, receiver] = msg::make_channel<domain::WorkerMessage>();
    app.receiver = std::move(receiver);
    // The old flag is left as it was, so a caller that wants the superseded task to stop must set
    // it before coming here. The reporter shares the new flag with the app.
    app.cancel_flag = msg::make_cancel_flag();
    return msg::TaskReporter(std::move(sender), ctx, app.cancel_flag);
}

void start_check_task(LauncherApp& app, const UiContextPtr& ctx) {
    auto reporter = replace_channel(app, ctx);
    if (app.services.start_check_task) app.services.start_check_task(app.config, std::move(reporter));
}

// The first check waits for the launcher lock, then starts from the settings as
// they are at that moment (another launcher may have changed them meanwhile).
void start_when_lock_held(LauncherApp& app, const UiContextPtr& ctx) {
    // Without a hold_lock service the lock counts as held. When it is taken by someone else, only
    // the mark is set, and begin_frame() tries again on a later frame.
    if (app.services.hold_lock && !app.services.hold_lock()) {
        app.waiting_for_lock = true;
        return;
    }
    app.waiting_for_lock = false;
    // This replaces the whole config, so it has to come before start_check_task(), which hands
    // app.config to the task.
    if (app.services.prepare) app.config = app.services.prepare();
    start_check_task(app, ctx);
}

// Turns one worker message into the next window state, with an overload for each message type. The
// messages come by mutable reference so that their texts can be moved into the state.
struct MessageApplier {
    LauncherApp& app;
    const UiContextPtr& ctx;

    void operator()(domain::Checking&) { app.state = ui::Checking{}; }
    void operator()(domain::UpToDate& m) {
        app.state = ui::UpToDate{std::move(m.version)};
        // Only the deadline is set here; check_launch_deadline() does the launch. The repaint
        // request matters because an idle window might otherwise draw no frame when the time
        // comes.
        app.launch_deadline = app.services.now() + kUpToDateLaunchDelay;
        repaint_after(ctx, kUpToDateLaunchDelay);
    }
    void operator()(domain::Downloading& m) { app.state = ui::Downloading{std::move(m.version), 0, 0, 0.0}; }
    void operator()(domain::Progress& m) {
        // Only the numbers change, so the version given by the earlier Downloading or
        // UpdatingLauncher message stays on the panel.
        if (auto* d = std::get_if<ui::Downloading>(&app.state)) {
            d->downloaded = m.downloaded;
            d->total = m.total;
            d->bytes_per_second = m.bytes_per_second;
        } else if (auto* u = std::get_if<ui::UpdatingLauncher>(&app.state)) {
            u->downloaded = m.downloaded;
            u->total = m.total;
            u->bytes_per_second = m.bytes_per_second;
        } else {
            // Progress that arrives in some other state switches to the download panel, with an
            // empty version because the message carries none.
            app.state = ui::Downloading{std::string(), m.downloaded, m.total, m.bytes_per_second};
        }
    }
    void operator()(domain::Extracting& m) { app.state = ui::Extracting{std::move(m.version)}; }
    void operator()(domain::Installed& m) {
        // Cleared before the launch: the release did install, so a launch that fails next must not
        // leave it marked as a failed update.
        if (app.services.record_failed_update) app.services.record_failed_update(std::nullopt);
        // The version is copied, not moved, because launch_step() still needs it on the next line.
        app.state = ui::Launching{m.version};
        launch_step(app, ctx, LaunchKind::RecordInstall, m.version);
    }
    void operator()(domain::Offline& m) {
        app.state = ui::Offline{m.version};
        launch_step(app, ctx, LaunchKind::Offline, m.version);
    }
    void operator()(domain::Error& m) {
        // With a build installed the failure was an update's (a failed check starts that
        // build offline): the user may start it, and the next start does not install
        // this release again by itself.
        std::optional<std::string> installed;
        if (app.services.is_installed && app.services.is_installed()) {
            // Having a value here, even "unknown", is what lets PanelAction::StartInstalled work
            // from the error panel. Without an installed build it stays empty and that action does
            // nothing.
            installed = app.config.installed_version.value_or("unknown");
            // Without an offer there is no release to blame, so a failure before one was made
            // records nothing.
            if (app.offer && app.services.record_failed_update) app.services.record_failed_update(app.offer->version);
        }
        show_failure(app, ui::Error{m.message, std::move(installed)}, m.message);
    }
    void operator()(domain::Cancelled&) {
        if (app.offer) {
            // Goes back to the same offer, from which the user can start the download again by
            // hand.
            app.state = ui::UpdateAvailable{*app.offer, app.config.installed_version.value_or(std::string())};
            app.update_countdown.reset();
            // The user stopped this download; do not start another one behind their back.
            app.auto_countdown_allowed = false;
        } else {
            app.state = ui::Error{"Download cancelled"};
        }
    }
    void operator()(domain::UpdatingLauncher& m) { app.state = ui::UpdatingLauncher{std::move(m.version), 0, 0, 0.0}; }
    void operator()(domain::LauncherUpdateFailed& m) { show_failure(app, ui::UpdateFailed{m.message}, m.message); }
    void operator()(domain::UpdateAvailable& m) {
        // This release failed to install last time: the user chooses, no countdown.
        if (app.services.failed_update && app.services.failed_update() == m.release.version) {
            // This also keeps set_auto_update() from starting a countdown when the box is ticked;
            // the choice itself is still saved.
            app.auto_countdown_allowed = false;
        }
        // Copied before the next line moves the release into the state. The offer must outlast
        // that state: a later install, skip, cancellation or error still reads it.
        app.offer = m.release;
        app.state = ui::UpdateAvailable{std::move(m.release), std::move(m.installed_version)};
    }
};

}  // namespace

// Binds each service to the real implementation. The lambdas capture the context, or the paths
// made from it, by value, so they stay valid after the caller's context is gone.
AppServices AppServices::real(const state::Context& context) {
    AppServices s;
    s.now = context.monotonic_now;
    s.utc_now = context.utc_now;
    s.start_check_task = [context](state::Config config, messages::TaskReporter reporter) {
        tasks::spawn_check_task(context, std::move(config), std::move(reporter));
    };
    s.start_install_task = [context](domain::ReleaseData release, messages::TaskReporter reporter) {
        tasks::spawn_install_task(context, std::move(release), std::move(reporter));
    };
    s.launch = install::launch_application;
    s.save = [settings = state::settings_path(context.data_dir)](
                 const state::Config& config) -> std::expected<void, std::string> {
        // The path goes in front of the reason, so the diagnostic written by save_settings() names
        // the file that could not be saved.
        auto saved = state::save_config_to(config, settings);
        if (!saved) return std::unexpected(fmt::format("{}: {}", settings.string(), saved.error()));
        return {};
    };
    // The context's lock, shared with every task the window starts.
    if (context.lock) s.hold_lock = [lock = context.lock] { return lock->try_take(); };
    s.prepare = [context] { return tasks::prepare_first_check(context); };
    s.diagnostic = platform::write_diagnostic_line;
    s.instance_dir = state::instance_dir(context.data_dir);
    s.is_installed = [data_dir = context.data_dir] { return state::is_installed(data_dir); };
    s.failed_update = [data_dir = context.data_dir] { return state::failed_update_version(data_dir); };
    // A version marks that release as failed; nullopt removes the mark, as after a successful
    // install.
    s.record_failed_update = [data_dir = context.data_dir](const std::optional<std::string>& version) {
        if (version) {
            state::record_failed_update(data_dir, *version);
        } else {
            state::clear_failed_update(data_dir);
        }
    };
    s.forget_download = [downloads = state::downloads_dir(context.data_dir)](const std::string& version) {
        install::remove_downloads_of(downloads, version);
    };
    return s;
}

LauncherApp create_launcher_app(state::Config config, bool launch_mode, bool mockup, const UiContextPtr& ctx,
                                AppServices services) {
    LauncherApp app;
    app.config = std::move(config);
    app.launch_mode = launch_mode;
    app.mockup = mockup;
    // The services must be in place before start_when_lock_held(), which calls them at once.
    app.services = std::move(services);
    if (mockup) {
        // Mockup mode never talks to the release service.
        auto [sender, receiver] = msg::make_channel<domain::WorkerMessage>();
        // The sender ends with this block, so no message can ever arrive on this channel.
        app.receiver = std::move(receiver);
    } else {
        start_when_lock_held(app, ctx);
    }
    return app;
}

void apply_message(LauncherApp& app, const UiContextPtr& ctx, domain::WorkerMessage message) {
    std::visit(MessageApplier{app, ctx}, message);
}

// Empties the queue in one go, so when several progress messages are waiting, the frame shows only
// the latest. Any status other than Message ends the loop until the next frame.
void drain_messages(LauncherApp& app, const UiContextPtr& ctx) {
    domain::WorkerMessage message;
    while (app.receiver.try_receive(message) == messages::RecvStatus::Message) {
        apply_message(app, ctx, std::move(message));
        repaint(ctx);
    }
}

void check_launch_deadline(LauncherApp& app, const UiContextPtr& ctx) {
    if (!app.launch_deadline || app.services.now() < *app.launch_deadline) return;
    // Cleared before the state is looked at, so the deadline fires once. If another message has
    // replaced UpToDate in the meantime, it passes without a launch.
    app.launch_deadline.reset();
    if (auto* up = std::get_if<ui::UpToDate>(&app.state)) {
        // A copy, because up points into app.state and the next line overwrites it.
        std::string version = up->version;
        app.state = ui::Launching{version};
        launch_step(app, ctx, LaunchKind::RecordInstall, version);
    }
}

// Starts the application and closes the window if that worked. On failure the window stays open
// with the error, and nothing is written to the settings.
void launch_step(LauncherApp& app, const UiContextPtr& ctx, LaunchKind kind, const std::string& version) {
    std::filesystem::path dir = app.services.instance_dir;
    auto launched = app.services.launch(dir, app.launch_mode);
    if (!launched) {
        std::string text = fmt::format("Failed to launch: {}", launched.error());
        show_failure(app, ui::Error{text}, text);
        return;
    }
    if (kind != LaunchKind::Offline) {
        // RecordInstall stores version, path and time; RecordLaunch stores only path and time,
        // leaving the recorded version alone; Offline stores nothing.
        if (kind == LaunchKind::RecordInstall) app.config.installed_version = version;
        app.config.installed_path = dir;
        app.config.last_checked = utc_time_text(app.services.utc_now());
        save_settings(app);  // unsaved, the next start installs this build again
    }
    close_window(ctx);
}

std::string utc_time_text(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Fractions are cut off, not rounded: 07:08:09.9 on 5 March 2024 gives "2024-03-05T07:08:09Z".
    // Flooring to the day then leaves the time of day as the difference.
    auto seconds = floor<std::chrono::seconds>(time);
    auto day = floor<days>(seconds);
    year_month_day date{day};
    hh_mm_ss clock{seconds - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count());
}

// Rounds up, so 4.2 s left shows as 5, and 0 is returned only once the deadline is reached.
// begin_frame() relies on this when it takes 0 to mean expired.
std::uint64_t countdown_seconds_left(Instant deadline, Instant now) {
    if (now >= deadline) return 0;
    return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(deadline - now).count());
}

void start_countdown_if_due(LauncherApp& app) {
    // A running countdown keeps its deadline, so calling this repeatedly does not push the update
    // back.
    if (!app.update_countdown && app.config.auto_update && app.auto_countdown_allowed) {
        app.update_countdown = app.services.now() + AUTO_UPDATE_DELAY;
    }
}

void set_auto_update(LauncherApp& app, bool value) {
    app.config.auto_update = value;
    if (!app.mockup) save_settings(app);  // unsaved, the box is as before at the next start
    if (!value) {
        app.update_countdown.reset();
    } else if (app.auto_countdown_allowed) {
        // Switching the box on gives the full delay again, even if a countdown was already
        // running.
        app.update_countdown = app.services.now() + AUTO_UPDATE_DELAY;
    }
}

// Takes in everything that happened since the last frame before anything is drawn. The returned
// expiry is kept for end_frame(), so that a click made during the frame can still overrule it.
FrameStart begin_frame(LauncherApp& app, const UiContextPtr& ctx) {
    FrameStart start;
    if (app.mockup) return start;
    // Tried before the messages are drained, since taking the lock starts the check task and gives
    // the app a new receiver.
    if (app.waiting_for_lock) start_when_lock_held(app, ctx);
    drain_messages(app, ctx);
    if (std::holds_alternative<ui::UpdateAvailable>(app.state) && app.update_countdown) {
        // Judged after the messages are applied and only in the UpdateAvailable state, so a
        // countdown left over from another state cannot start an install.
        start.countdown_expired = countdown_seconds_left(*app.update_countdown, app.services.now()) == 0;
    }
    check_launch_deadline(app, ctx);
    return start;
}

void end_frame(LauncherApp& app, const UiContextPtr& ctx, PanelAction action, FrameStart start) {
    Instant now = app.services.now();
    // Wake when the whole-second label changes; an expired countdown has nothing left to show.
    if (app.update_countdown && now < *app.update_countdown) {
        auto left = *app.update_countdown - now;
        // With 4.2 s left the label reads 5 and this gives 200 ms, so the next frame comes at 4.0
        // s, just when the label turns to 4.
        auto sub_second = left - std::chrono::floor<std::chrono::seconds>(left);
        repaint_after(ctx, std::chrono::ceil<milliseconds>(sub_second));
    }
    if (app.launch_deadline && now < *app.launch_deadline) {
        repaint_after(ctx, std::chrono::ceil<milliseconds>(*app.launch_deadline - now));
    }
    // The lock is polled: each frame that finds it still taken asks for another one after this
    // delay.
    if (app.waiting_for_lock) repaint_after(ctx, kLockRetryDelay);
    if (app.mockup) return;  // the sample state's buttons do nothing
    // Switching the check box off in this very frame withdraws the expiry.
    if (action == PanelAction::None && start.countdown_expired && app.update_countdown) {
        // Expiry counts as a click on the update button, but only when nothing else was clicked,
        // so a skip or close in the same frame wins.
        action = PanelAction::StartUpdate;
    }
    carry_out_action(app, ctx, action);
}

void carry_out_action(LauncherApp& app, const UiContextPtr& ctx, PanelAction action) {
    switch (action) {
    case PanelAction::None: return;
    case PanelAction::Retry:
        // Must come before start_check_task(), which replaces the flag; set afterwards, it would
        // cancel the new check instead of the old task.
        app.cancel_flag->store(true);
        app.update_countdown.reset();
        start_check_task(app, ctx);
        // Shown right away, so the old error does not stay up until the new task sends its first
        // message.
        app.state = ui::Checking{};
        return;
    case PanelAction::Close:
    case PanelAction::Cancel: close_window(ctx); return;
    case PanelAction::StartInstalled: {
        // As an offline start: the installed build, nothing recorded.
        const auto* error = std::get_if<ui::Error>(&app.state);
        if (!error || !error->installed_version) return;
        // Copied out first: error points into app.state, which the next line replaces.
        std::string version = *error->installed_version;
        app.state = ui::Launching{version};
        launch_step(app, ctx, LaunchKind::Offline, version);
        return;
    }
    case PanelAction::StartUpdate: {
        // Ends the countdown even when there is no offer, so an expired one does not ask for the
        // update again on every frame.
        app.update_countdown.reset();
        if (!app.offer) return;
        auto reporter = replace_channel(app, ctx);
        // The panel changes at once, and the version set here is kept while Progress messages fill
        // in the numbers.
        app.state = ui::Downloading{app.offer->version, 0, 0, 0.0};
        if (app.services.start_install_task) app.services.start_install_task(*app.offer, std::move(reporter));
        return;
    }
    case PanelAction::SkipVersion: {
        if (app.offer) {
            auto& skipped = app.config.skipped_versions;
            // The list holds each version once, and the settings are saved here only when it has
            // grown.
            if (std::find(skipped.begin(), skipped.end(), app.offer->version) == skipped.end()) {
                skipped.push_back(app.offer->version);
                save_settings(app);  // unsaved, the release is offered again next time
            }
            // A partial download of it would never be continued now.
            if (app.services.forget_download) app.services.forget_download(app.offer->version);
        }
        // Only the panel shows this text. RecordLaunch does not write the version, so "unknown"
        // never reaches the settings.
        std::string version = app.config.installed_version.value_or("unknown");
        app.state = ui::Launching{version};
        app.update_countdown.reset();
        launch_step(app, ctx, LaunchKind::RecordLaunch, version);
        return;
    }
    }
}

const char* mockup_state_label(int index) {
    // The order must match the cases of mockup_sample_state(), since one index picks both label
    // and sample.
    static constexpr const char* kLabels[kMockupStateCount] = {
        "Checking",   "Downloading", "Extracting",        "Launching",     "Offline",
        "Up-to-date", "Error",       "Updating launcher", "Update failed", "Update available"};
    if (index < 0 || index >= kMockupStateCount) return "";
    return kLabels[index];
}

UiState mockup_sample_state(int index, const std::string& version) {
    // Half of the total: 512 MiB of 1 GiB at 15 MiB/s, which leaves about 34 seconds to go.
    constexpr std::uint64_t kDownloaded = 536870912;
    constexpr std::uint64_t kTotal = 1073741824;
    constexpr double kRate = 15728640.0;
    switch (index) {
    case 1: return ui::Downloading{version, kDownloaded, kTotal, kRate};
    case 2: return ui::Extracting{version};
    case 3: return ui::Launching{version};
    case 4: return ui::Offline{version};
    case 5: return ui::UpToDate{version};
    case 6: return ui::Error{tasks::cannot_connect_text("connection refused")};
    case 7: return ui::UpdatingLauncher{version, kDownloaded, kTotal, kRate};
    case 8: return ui::UpdateFailed{"checksum mismatch"};
    case 9: {
        domain::ReleaseData sample;
        sample.version = version;
        // The product's web origin is the release service's default origin.
        sample.changelogUrl = std::string(state::DEFAULT_API_BASE_URL) + "/changes";
        return ui::UpdateAvailable{std::move(sample), "6.0.0 (snapshot 41)"};
    }
    // Index 0 ends up here, and so does an index out of range, which mockup_state_label() answers
    // with an empty label.
    default: return ui::Checking{};
    }
}

}  // namespace kestro::gui
