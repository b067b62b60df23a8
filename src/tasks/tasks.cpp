// The check task's decision sequence, the install task, and their threads.
#include "tasks/tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "install/install_release.hpp"
#include "install/stale_downloads.hpp"
#include "platform/diagnostics.hpp"
#include "release/release_client.hpp"
#include "release/signed_answer.hpp"
#include "self_update/parent.hpp"
#include "self_update/self_update.hpp"
#include "state/paths.hpp"
#include "state/rollout_draw.hpp"

namespace kestro::tasks {

namespace {

// A fault escaping a task ends only its thread; the window keeps what it shows.
template <typename Body>
void guard_thread(const char* task, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        platform::write_diagnostic_line(fmt::format("Internal error in the {} task: {}", task, e.what()));
    } catch (...) {
        platform::write_diagnostic_line(fmt::format("Internal error in the {} task", task));
    }
}

template <typename Body>
void spawn_detached(const char* task, const messages::TaskReporter& reporter, Body body) {
    try {
        std::thread([task, body = std::move(body)]() mutable { guard_thread(task, body); }).detach();
    } catch (const std::exception& e) {
        reporter.post(domain::Error{fmt::format("Failed to start the {} task: {}", task, e.what())});
    }
}

}  // namespace

std::string cannot_connect_text(std::string_view error) {
    return fmt::format(
        "Cannot connect to server ({}). No Kestro Ordune installation found.\n\n"
        "Please check your internet connection and try again.",
        error);
}

void run_check_task(const state::Context& context, state::Config config, messages::TaskReporter reporter) {
    // The launcher's own update stages in the context's temporary folder, by its clock.
    auto launcher_step = [&context](const domain::ReleaseData& release, const state::Config& settings,
                                    const messages::TaskReporter& to) {
        self_update::start_launcher_update(context, release, settings, to);
    };
    run_check_task(context, std::move(config), std::move(reporter), launcher_step);
}

void run_check_task(const state::Context& context, state::Config config, messages::TaskReporter reporter,
                    const LauncherStep& launcher_step) {
    reporter.post(domain::Checking{});

    auto policy = release::built_in_trust_policy(context.data_dir);
    auto fetched = policy ? release::fetch_latest_release(config.api_base_url, *policy)
                          : std::expected<domain::ReleaseData, std::string>(std::unexpected(policy.error()));
    if (!fetched) {
        // With a build present the user is not bothered: the window starts it.
        if (state::is_installed(context.data_dir)) {
            reporter.post(domain::Offline{config.installed_version.value_or("unknown")});
        } else {
            reporter.post(domain::Error{cannot_connect_text(fetched.error())});
        }
        return;
    }
    const domain::ReleaseData& release = *fetched;

    // The launcher step must never stop the application from starting.
    try {
        launcher_step(release, config, reporter);
    } catch (...) {
        reporter.post(domain::LauncherUpdateFailed{"Launcher update failed: internal error"});
    }

    // Asked only now: the launcher step ran in between.
    if (!state::is_installed(context.data_dir)) {
        install::install_release(context, release, reporter);
        return;
    }
    const auto& skipped = config.skipped_versions;
    if (std::find(skipped.begin(), skipped.end(), release.version) != skipped.end()) {
        // Also what a skip by an earlier launcher, or one killed before it tidied up, left.
        if (reporter.wait_until_shown()) {
            install::remove_downloads_of(state::downloads_dir(context.data_dir), release.version);
        }
        reporter.post(domain::UpToDate{config.installed_version.value_or(release.version)});
    } else if (config.installed_version == release.version) {
        reporter.post(domain::UpToDate{release.version});
    } else if (release.rollout && state::rollout_draw(context.data_dir) >= *release.rollout * 100) {
        // A staged rollout that has not reached this installation yet: the installed build starts.
        reporter.post(domain::UpToDate{config.installed_version.value_or(release.version)});
    } else {
        reporter.post(domain::UpdateAvailable{release, config.installed_version.value_or(std::string())});
    }
}

void run_install_task(const state::Context& context, domain::ReleaseData release, messages::TaskReporter reporter) {
    install::install_release(context, release, reporter);
}

void spawn_check_task(state::Context context, state::Config config, messages::TaskReporter reporter) {
    spawn_detached("check", reporter, [context = std::move(context), config = std::move(config), reporter]() mutable {
        run_check_task(context, std::move(config), std::move(reporter));
    });
}

void spawn_install_task(state::Context context, domain::ReleaseData release, messages::TaskReporter reporter) {
    spawn_detached("install", reporter,
                   [context = std::move(context), release = std::move(release), reporter]() mutable {
                       run_install_task(context, std::move(release), std::move(reporter));
                   });
}

}  // namespace kestro::tasks
