// Parent side of the self-update: decides, stages, verifies and hands over to the child.
#include "self_update/parent.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "archive/extract.hpp"
#include "download/checksum.hpp"
#include "download/download.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "state/context.hpp"
#include "state/paths.hpp"
#include "text/unicode_text.hpp"

namespace kestro::self_update {

namespace fs = std::filesystem;

namespace {

struct LauncherUpdateRequest {
    std::string version;
    fs::path target;
    domain::ApiDownload download;
};

bool version_is_newer(const std::optional<std::string>& offered) {
    if (!offered) return false;
    auto ours = domain::parse_launcher_version(domain::LAUNCHER_VERSION);
    auto theirs = domain::parse_launcher_version(*offered);
    return ours && theirs && *theirs > *ours;
}

// A regular file, not a link or a directory, that lies in some folder.
bool is_replaceable_file(const fs::path& target) {
    std::error_code ec;
    // symlink_status looks at the link itself where status would follow it; a linked target would
    // otherwise pass as the file it points to.
    fs::file_status status = fs::symlink_status(target, ec);
    return !ec && fs::is_regular_file(status) && target.has_parent_path();
}

// Creating and deleting a file next to the target is the only reliable test that
// the child will be able to put its copy there.
bool folder_is_writable(const fs::path& folder) {
    // The pid keeps the probes of two launchers running at once apart.
    fs::path probe = folder / fmt::format("kestro-launcher-writetest-{}", platform::current_process_id());
    auto file = platform::create_file_no_follow(probe);
    if (!file) return false;
    bool written = file->write_all("1", 1).has_value();
    // Closed before the removal, since some systems refuse to delete an open file. The result is
    // judged only at the end, so a failed write still gets its probe deleted.
    bool closed = file->close().has_value();
    std::error_code ec;
    bool removed = fs::remove(probe, ec) && !ec;
    return written && closed && removed;
}

// The decision steps; an empty result means "no attempt", silently (or with the
// cooldown log line).
std::optional<LauncherUpdateRequest> decide(const fs::path& data_dir, const domain::ReleaseData& release,
                                            const state::Config& config, const ParentOptions& options) {
    std::optional<fs::path> target = options.target;
    if (!target) {
        if (auto running = platform::current_executable_path()) target = *running;
    }
    if (!version_is_newer(release.launcherVersion)) return std::nullopt;
    const domain::ApiDownload* chosen = nullptr;
    for (const auto& d : release.downloads) {
        if (d.name == LAUNCHER_DOWNLOAD_NAME) {
            chosen = &d;
            break;
        }
    }
    if (chosen == nullptr) return std::nullopt;
    // A signed answer's launcher is trusted only through its own digest.
    if (release.trusted && !chosen->sha256) {
        append_self_update_log(data_dir,
                               "parent: self-update refused (the signed answer gives no sha256 for the launcher)");
        return std::nullopt;
    }
    if (!chosen->sha256 && !chosen->sha256Url) return std::nullopt;
    if (!target || !is_replaceable_file(*target)) return std::nullopt;
    if (!folder_is_writable(target->parent_path())) return std::nullopt;
    std::int64_t now = platform::unix_seconds_now();
    if (config.launcher_update_retry_after && now < *config.launcher_update_retry_after) {
        append_self_update_log(data_dir, "parent: self-update skipped (retry cooldown)");
        return std::nullopt;
    }
    return LauncherUpdateRequest{*release.launcherVersion, *target, *chosen};
}

[[nodiscard]] std::expected<void, std::string> write_digest(const fs::path& path, const std::string& digest) {
    auto file = platform::create_file_no_follow(path);
    if (!file) return std::unexpected(file.error());
    if (auto written = file->write_all(digest.data(), digest.size()); !written) return written;
    // The close result counts too, since a write error may surface only then.
    return file->close();
}

// Staging and verification: the staged executable, or the text to report after
// "Launcher update failed: ". A failure leaves no staging directory behind.
[[nodiscard]] std::expected<state::PendingLauncherUpdate, std::string> stage(
    const LauncherUpdateRequest& request, const fs::path& staging, const messages::TaskReporter& reporter,
    std::chrono::system_clock::time_point now) {
    // staging_dir_for adds a single component, so the parent is the shared temporary folder whose
    // old siblings are swept first.
    fs::path temp = staging.parent_path();
    remove_stale_staging_dirs(temp, staging, now);

    (void)platform::remove_tree(staging);      // a leftover that stays makes the next step fail
    (void)platform::create_directories(temp);  // likewise: the private directory below reports it
    // Private and never through a link: the temporary directory is shared with other users.
    if (auto made = platform::create_private_directory(staging); !made) {
        return std::unexpected(
            fmt::format("Failed to create staging directory {}: {}", platform::path_text(staging), made.error()));
    }
    auto fail = [&](std::string text) -> std::unexpected<std::string> {
        (void)platform::remove_tree(staging);  // a later update removes what stays after 24 hours
        return std::unexpected(std::move(text));
    };

    fs::path artifact = staging / "artifact.zip";
    auto progress = [&](std::uint64_t downloaded, std::uint64_t total, double speed) {
        reporter.post(domain::Progress{downloaded, total, speed});
    };
    auto downloaded = download::download_with_fallback(request.download.url, request.download.mirrorUrl, artifact,
                                                       reporter.cancel_flag(), progress);
    if (!downloaded) return fail(downloaded.error());

    // A digest in the release answer spares the second request; otherwise it is fetched from its
    // URL.
    auto digest = request.download.sha256 ? std::expected<std::string, std::string>(*request.download.sha256)
                                          : download::fetch_checksum(*request.download.sha256Url);
    if (!digest) return fail(digest.error());
    if (auto written = write_digest(staging / "artifact.sha256", *digest); !written) {
        return fail(fmt::format("Failed to write artifact.sha256: {}", written.error()));
    }
    // Must stay ahead of the extraction, so that bytes from the download address or its mirror are
    // unpacked only after they match the digest.
    if (auto verified = download::verify_sha256(artifact, *digest); !verified) return fail(verified.error());

    if (auto extracted = archive::extract_archive(artifact, staging / "extract"); !extracted) {
        return fail(extracted.error());
    }
    return state::PendingLauncherUpdate{request.version, staging / "extract" / LAUNCHER_EXECUTABLE,
                                        text::to_lower(*digest)};
}

void report(const messages::TaskReporter& reporter, std::string text) {
    reporter.post(domain::LauncherUpdateFailed{std::move(text)});
}

}  // namespace

std::expected<fs::path, std::string> staging_dir_for(const fs::path& temp, std::string_view version,
                                                     std::uint32_t pid) {
    // The version comes from the network: only a plain name may be joined to the shared folder.
    for (char c : version) {
        // Path separators fail this test, so the result stays a single component below temp.
        if (!((c >= '0' && c <= '9') || c == '.' || c == '+')) {
            return std::unexpected(fmt::format("unusable launcher version {}", version));
        }
    }
    // Version 1.4.0 and pid 812 give "kestro-launcher-update-1.4.0-812". The start-up clean-up
    // recognises its folders by this prefix and the digits after the last dash, so a change of
    // format must be made there as well.
    return temp / fmt::format("{}{}-{}", STAGING_PREFIX, version, pid);
}

void remove_stale_staging_dirs(const fs::path& temp, const fs::path& current,
                               std::chrono::system_clock::time_point now) {
    auto entries = platform::list_directory(temp);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (!entry.is_directory || entry.is_symlink || !entry.modified) continue;
        if (!entry.name.starts_with(STAGING_PREFIX) || entry.path == current) continue;
        if (now - *entry.modified < STALE_STAGING_AGE) continue;
        (void)platform::remove_tree(entry.path);  // another launcher's may be in use; tried again next time
    }
}

std::string format_exit_status(const platform::ExitInfo& info) {
    // A signal takes precedence over the code. Codes up to 0x7fffffff print in decimal, larger
    // ones in hexadecimal.
    if (info.signal) return fmt::format("signal {} ({})", *info.signal, platform::signal_text(*info.signal));
    if ((info.code & 0x80000000u) != 0) return fmt::format("exit code: 0x{:x}", info.code);
    return fmt::format("exit code: {}", info.code);
}

void start_launcher_update(const state::Context& context, const domain::ReleaseData& release,
                           const state::Config& config, const messages::TaskReporter& reporter) {
    start_launcher_update(context, release, config, reporter, ParentOptions{});
}

void start_launcher_update(const state::Context& context, const domain::ReleaseData& release,
                           const state::Config& config, const messages::TaskReporter& reporter,
                           const ParentOptions& options) {
    const fs::path& data_dir = context.data_dir;
    auto request = decide(data_dir, release, config, options);
    if (!request) return;
    // Staging and the hand-over outlast the process: not for a window that never came up.
    if (!reporter.wait_until_shown()) return;
    reporter.post(domain::UpdatingLauncher{request->version});

    std::uint32_t pid = platform::current_process_id();
    const fs::path& temp = context.temp_dir;
    auto staging = staging_dir_for(temp, request->version, pid);
    if (!staging) {
        report(reporter, fmt::format("Launcher update failed: {}", staging.error()));
        return;
    }
    auto staged = stage(*request, *staging, reporter, context.utc_now ? context.utc_now() : platform::utc_now());
    if (!staged) {
        report(reporter, fmt::format("Launcher update failed: {}", staged.error()));
        return;
    }

    // Recorded on a copy: the worker's settings stay as the window gave them.
    state::Config recorded = config;
    recorded.pending_launcher_update = *staged;
    // Without the record the next start only misses the staged copy, which a later update removes.
    (void)state::save_config_to(recorded, state::settings_path(data_dir));
    // Archives carry no permissions we apply; the child must be runnable.
    (void)platform::make_executable(staged->staged_path);  // a copy that cannot run fails to spawn, reported there

    std::vector<std::string> args = {"--self-update",
                                     "--target",
                                     platform::path_argument(request->target),
                                     "--staging",
                                     platform::path_argument(*staging),
                                     "--parent",
                                     std::to_string(pid),
                                     "--relaunch"};
    if (options.relaunch_args) {
        args.insert(args.end(), options.relaunch_args->begin(), options.relaunch_args->end());
    } else {
        auto own = platform::process_arguments();
        if (!own.empty()) args.insert(args.end(), own.begin() + 1, own.end());
    }
    record_update_attempt(data_dir, request->version);
    // An attempt that does not hand over leaves nothing behind.
    auto abandon = [&] {
        forget_update_attempt(data_dir);
        (void)platform::remove_tree(*staging);  // a later update removes what stays after 24 hours
    };
    auto child = platform::spawn_process(staged->staged_path, args);
    if (!child) {
        abandon();
        append_self_update_log(data_dir,
                               fmt::format("parent: failed to spawn the --self-update child: {}", child.error()));
        report(reporter, fmt::format("Failed to start launcher update: {}", child.error()));
        return;
    }
    // Logged first: the child's first line follows this one.
    append_self_update_log(data_dir,
                           fmt::format("parent: handed the update to the --self-update child (pid {})", child->pid()));
    // The child can end the hand-over only once this process has ended (it waits for
    // it and its lock), so the note names it before it can say how it went.
    record_update_attempt(data_dir, request->version, child->pid());

    auto deadline = platform::monotonic_now() + options.watch;
    for (;;) {
        auto state = child->try_wait();
        if (!state || (*state && (*state)->success())) break;
        if (!*state) {
            if (platform::monotonic_now() >= deadline) break;
            std::this_thread::sleep_for(options.watch_poll);
            continue;
        }
        std::string status = format_exit_status(**state);
        abandon();
        append_self_update_log(data_dir, fmt::format("parent: --self-update child exited early: {}", status));
        report(reporter, fmt::format("Launcher update exited before completing ({}). Kestro will start anyway; "
                                     "the update is retried on the next launch.",
                                     status));
        return;
    }
    options.exit(0);
}

}  // namespace kestro::self_update
