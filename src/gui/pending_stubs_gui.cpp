// Temporary stand-in for the window logic until it lands on main; removed then.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "gui/launcher_app.hpp"
#include "messages/channel.hpp"
#include "state/paths.hpp"

namespace kestro::gui {

// The clocks and the saving of settings work, while both task starters do nothing and drop their
// sender. With these services no message arrives, so a normal window stays on Checking, and a
// launch always ends in the Error panel with "not available".
AppServices AppServices::real() {
    AppServices s;
    s.now = [] { return platform::monotonic_now(); };
    s.utc_now = [] { return platform::utc_now(); };
    s.start_check_task = [](state::Config, messages::MessageSender, messages::RepaintPtr, messages::CancelFlag) {};
    s.start_install_task = [](release::ReleaseData, messages::MessageSender, messages::RepaintPtr,
                              messages::CancelFlag) {};
    s.launch = [](const std::filesystem::path&, bool) -> std::expected<void, std::string> {
        return std::unexpected(std::string("not available"));
    };
    s.save = [](const state::Config& c) { return state::save_config(c); };
    return s;
}

LauncherApp create_launcher_app(state::Config config, bool launch_mode, bool mockup, const UiContextPtr& ctx,
                                AppServices services) {
    LauncherApp app;
    app.config = std::move(config);
    app.launch_mode = launch_mode;
    app.mockup = mockup;
    // Moved in before the check task is started below, which is called through app.services.
    app.services = std::move(services);
    // The channel is made in mockup mode too, because begin_frame drains the receiver in both
    // modes.
    auto [tx, rx] = messages::make_channel<messages::WorkerMessage>();
    app.receiver = std::move(rx);
    // Called without testing the function, so services passed in must have start_check_task set
    // unless `mockup` is true. The task gets a copy of the settings and shares the app's cancel
    // flag.
    if (!mockup) app.services.start_check_task(app.config, tx, ctx, app.cancel_flag);
    return app;
}

// One generic lambda handles all messages: std::decay_t strips the reference from the deduced
// type, and `if constexpr` keeps only the branch for that type. The final else has no type test
// and takes what is left, the message with a release and an installed version. A new message type
// needs its own branch before it.
void apply_message(LauncherApp& app, const UiContextPtr& ctx, messages::WorkerMessage message) {
    std::visit(
        [&](auto&& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, messages::Checking>) {
                app.state = ui::Checking{};
            } else if constexpr (std::is_same_v<T, messages::UpToDate>) {
                app.state = ui::UpToDate{m.version};
                // Only the time is noted; check_launch_deadline launches once it has passed. The
                // delayed repaint below provides the frame in which that happens.
                app.launch_deadline = app.services.now() + kUpToDateLaunchDelay;
                ctx->request_repaint_after(kUpToDateLaunchDelay);
            } else if constexpr (std::is_same_v<T, messages::Downloading>) {
                app.state = ui::Downloading{m.version};
            } else if constexpr (std::is_same_v<T, messages::Progress>) {
                // The figures go into the existing state so that its version is kept. The
                // launcher's own update is tried next, as both panels show progress.
                if (auto* d = std::get_if<ui::Downloading>(&app.state)) {
                    d->downloaded = m.downloaded, d->total = m.total, d->bytes_per_second = m.bytes_per_second;
                } else if (auto* u = std::get_if<ui::UpdatingLauncher>(&app.state)) {
                    u->downloaded = m.downloaded, u->total = m.total, u->bytes_per_second = m.bytes_per_second;
                } else {
                    // No earlier state holds a version here, so the download starts with an empty
                    // one.
                    app.state = ui::Downloading{"", m.downloaded, m.total, m.bytes_per_second};
                }
            } else if constexpr (std::is_same_v<T, messages::Extracting>) {
                app.state = ui::Extracting{m.version};
            } else if constexpr (std::is_same_v<T, messages::Installed>) {
                // Set before launch_step, which puts an Error in its place if the launch fails.
                app.state = ui::Launching{m.version};
                launch_step(app, ctx, LaunchKind::RecordInstall, m.version);
            } else if constexpr (std::is_same_v<T, messages::Offline>) {
                app.state = ui::Offline{m.version};
                // The Offline kind leaves the settings as they are, so neither the version nor the
                // time of the last check changes.
                launch_step(app, ctx, LaunchKind::Offline, m.version);
            } else if constexpr (std::is_same_v<T, messages::Error>) {
                app.state = ui::Error{m.message};
            } else if constexpr (std::is_same_v<T, messages::Cancelled>) {
                if (app.offer) {
                    // With an offer at hand the user returns to the update dialog. The offer is
                    // copied, since a second attempt reads it again.
                    app.state = ui::UpdateAvailable{*app.offer, app.config.installed_version.value_or("")};
                    app.update_countdown.reset();
                    // Without this, start_countdown_if_due would start a new countdown on the next
                    // frame and repeat the download the user has just stopped.
                    app.auto_countdown_allowed = false;
                } else {
                    app.state = ui::Error{"Download cancelled"};
                }
            } else if constexpr (std::is_same_v<T, messages::UpdatingLauncher>) {
                app.state = ui::UpdatingLauncher{m.version};
            } else if constexpr (std::is_same_v<T, messages::LauncherUpdateFailed>) {
                app.state = ui::UpdateFailed{m.message};
            } else {
                // Kept apart from the state because the state changes during a download, while
                // StartUpdate, SkipVersion and the Cancelled message still need the release.
                app.offer = m.release;
                app.state = ui::UpdateAvailable{m.release, m.installed_version};
            }
        },
        std::move(message));
}

void drain_messages(LauncherApp& app, const UiContextPtr& ctx) {
    messages::WorkerMessage m;
    // Any status other than Message ends the loop, so this returns without waiting for the task.
    while (app.receiver.try_receive(m) == messages::RecvStatus::Message) {
        apply_message(app, ctx, std::move(m));
        // `ctx` is used without a null test here and in the other functions below that ask for a
        // repaint or a close, so callers must pass a context.
        ctx->request_repaint();
    }
}

void check_launch_deadline(LauncherApp& app, const UiContextPtr& ctx) {
    if (!app.launch_deadline || app.services.now() < *app.launch_deadline) return;
    // The deadline is used up whatever comes next: a failed launch is not repeated every frame,
    // and a state other than UpToDate simply drops it.
    app.launch_deadline.reset();
    if (auto* u = std::get_if<ui::UpToDate>(&app.state)) {
        // Taken as a copy, because assigning app.state destroys the object `u` points into.
        std::string v = u->version;
        app.state = ui::Launching{v};
        launch_step(app, ctx, LaunchKind::RecordInstall, v);
    }
}

// A failed launch shows the error and returns with the settings unchanged and the window open.
// Otherwise the settings are updated by kind, and the window closes whatever the save returns.
void launch_step(LauncherApp& app, const UiContextPtr& ctx, LaunchKind kind, const std::string& version) {
    auto dir = state::instance_dir();
    auto r = app.services.launch(dir, app.launch_mode);
    if (!r) {
        app.state = ui::Error{"Failed to launch: " + r.error()};
        return;
    }
    if (kind != LaunchKind::Offline) {
        // RecordLaunch skips this line, so the "unknown" that SkipVersion may pass never gets into
        // the settings.
        if (kind == LaunchKind::RecordInstall) app.config.installed_version = version;
        app.config.installed_path = dir;
        app.config.last_checked = utc_time_text(app.services.utc_now());
        (void)app.services.save(app.config);
    }
    ctx->request_close();
}

std::string utc_time_text(std::chrono::system_clock::time_point time) {
    // Cutting to whole seconds first matters for the format too: with a finer time, fmt's %S would
    // print a fraction.
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(time));
}

std::uint64_t countdown_seconds_left(Instant deadline, Instant now) {
    if (now >= deadline) return 0;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    // Adding one nanosecond less than a second rounds the division up: 4.2 s becomes 5199999999 /
    // 1000000000 = 5, while exactly 4 s stays 4.
    return static_cast<std::uint64_t>((left + 999'999'999) / 1'000'000'000);
}

void start_countdown_if_due(LauncherApp& app) {
    // A countdown that already runs is left alone, so calling this each frame does not extend it.
    if (!app.update_countdown && app.config.auto_update && app.auto_countdown_allowed) {
        app.update_countdown = app.services.now() + AUTO_UPDATE_DELAY;
    }
}

void set_auto_update(LauncherApp& app, bool value) {
    app.config.auto_update = value;
    if (!app.mockup) (void)app.services.save(app.config);
    if (!value) {
        app.update_countdown.reset();
    } else if (app.auto_countdown_allowed) {
        // Switching the box on starts the full delay afresh, unless a cancelled download has ruled
        // the countdown out.
        app.update_countdown = app.services.now() + AUTO_UPDATE_DELAY;
    }
}

FrameStart begin_frame(LauncherApp& app, const UiContextPtr& ctx) {
    // Messages come first, so that the expiry and the launch deadline are judged by the newest
    // state.
    drain_messages(app, ctx);
    FrameStart start;
    if (std::holds_alternative<ui::UpdateAvailable>(app.state) && app.update_countdown) {
        // The result is only passed on to end_frame, which knows whether the user clicked
        // something in this frame.
        start.countdown_expired = countdown_seconds_left(*app.update_countdown, app.services.now()) == 0;
    }
    check_launch_deadline(app, ctx);
    return start;
}

void end_frame(LauncherApp& app, const UiContextPtr& ctx, PanelAction action, FrameStart start) {
    auto now = app.services.now();
    using std::chrono::milliseconds;
    if (app.update_countdown) {
        auto left = std::chrono::duration_cast<milliseconds>(*app.update_countdown - now);
        // The part of a second until the label changes: 3400 ms left gives 400 ms. A countdown
        // already past gives 0, which the next line raises to 1 ms.
        auto sub = left.count() > 0 ? left % std::chrono::seconds(1) : milliseconds(0);
        ctx->request_repaint_after(std::max(sub, milliseconds(1)));
    }
    if (app.launch_deadline) {
        auto left = std::chrono::duration_cast<milliseconds>(*app.launch_deadline - now);
        // A deadline that passes while the frame is drawn gives a negative rest; the minimum of 1
        // ms turns it into a prompt next frame.
        ctx->request_repaint_after(std::max(left, milliseconds(1)));
    }
    // The expiry counts only when nothing was clicked, so a click on another button in the same
    // frame is carried out instead.
    if (action == PanelAction::None && start.countdown_expired) action = PanelAction::StartUpdate;
    carry_out_action(app, ctx, action);
}

void carry_out_action(LauncherApp& app, const UiContextPtr& ctx, PanelAction action) {
    switch (action) {
        case PanelAction::None:
            break;
        case PanelAction::Retry: {
            // Has to happen before the flag is replaced below, as the running task holds the old
            // flag and can be reached only through it.
            app.cancel_flag->store(true);
            app.update_countdown.reset();
            auto [tx, rx] = messages::make_channel<messages::WorkerMessage>();
            // Replacing the receiver drops the old one, so late messages of the earlier task
            // cannot change the new state.
            app.receiver = std::move(rx);
            app.cancel_flag = messages::make_cancel_flag();
            app.services.start_check_task(app.config, tx, ctx, app.cancel_flag);
            app.state = ui::Checking{};
            break;
        }
        case PanelAction::Close:
        case PanelAction::Cancel:
            ctx->request_close();
            break;
        case PanelAction::StartUpdate: {
            // Cleared even when no offer exists, so an expired countdown does not ask for the
            // update again on the next frame.
            app.update_countdown.reset();
            if (!app.offer) break;
            auto [tx, rx] = messages::make_channel<messages::WorkerMessage>();
            app.receiver = std::move(rx);
            app.cancel_flag = messages::make_cancel_flag();
            app.state = ui::Downloading{app.offer->version};
            // The release is passed as a copy, and the task shares the new cancel flag.
            app.services.start_install_task(*app.offer, tx, ctx, app.cancel_flag);
            break;
        }
        case PanelAction::SkipVersion: {
            if (app.offer) {
                auto& s = app.config.skipped_versions;
                // Skipping the same version again neither adds a second entry nor saves the list
                // again.
                if (std::find(s.begin(), s.end(), app.offer->version) == s.end()) {
                    s.push_back(app.offer->version);
                    (void)app.services.save(app.config);
                }
            }
            // The version is only shown on the Launching panel; the launch is recorded with the
            // path and time alone.
            std::string v = app.config.installed_version.value_or("unknown");
            app.state = ui::Launching{v};
            app.update_countdown.reset();
            launch_step(app, ctx, LaunchKind::RecordLaunch, v);
            break;
        }
    }
}

const char* mockup_state_label(int index) {
    // Listed in the order of the indices used by mockup_sample_state, so a label and its sample
    // belong together.
    static const char* const labels[kMockupStateCount] = {
        "Checking", "Downloading", "Extracting", "Launching", "Offline", "Up-to-date", "Error",
        "Updating launcher", "Update failed", "Update available"};
    // The range test comes before the access, so an index outside the table gives an empty text.
    return index >= 0 && index < kMockupStateCount ? labels[index] : "";
}

UiState mockup_sample_state(int index, const std::string& v) {
    switch (index) {
        // 536870912 is half of 1073741824, so the sample bar is half full.
        case 1: return ui::Downloading{v, 536870912, 1073741824, 15728640.0};
        case 2: return ui::Extracting{v};
        case 3: return ui::Launching{v};
        case 4: return ui::Offline{v};
        case 5: return ui::UpToDate{v};
        case 6:
            return ui::Error{
                "Cannot connect to server (connection refused). No Kestro Ordune installation found.\n\n"
                "Please check your internet connection and try again."};
        case 7: return ui::UpdatingLauncher{v, 536870912, 1073741824, 15728640.0};
        case 8: return ui::UpdateFailed{"checksum mismatch"};
        case 9: {
            release::ReleaseData r;
            r.version = v;
            r.changelogUrl = std::string(state::DEFAULT_API_BASE_URL) + "/changes";
            return ui::UpdateAvailable{r, "6.0.0 (snapshot 41)"};
        }
        // Covers index 0 and every value without a case.
        default: return ui::Checking{};
    }
}

}  // namespace kestro::gui
