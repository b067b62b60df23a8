// The install task: download, verify, unpack, flatten and swap a release into the
// instance directory, or assemble it from the installed build and the changed files.
#include "install/install_release.hpp"

#include <fmt/format.h>

#include <system_error>

#include "install/delta_update.hpp"
#include "install/fetch_archive.hpp"
#include "install/installed_files.hpp"
#include "install/stale_downloads.hpp"
#include "platform/diagnostics.hpp"
#include "platform/files.hpp"
#include "state/paths.hpp"

namespace kestro::install {

namespace fs = std::filesystem;

namespace {

void remove_file_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

const domain::ApiDownload* find_windows_download(const domain::ReleaseData& release) {
    for (const auto& download : release.downloads) {
        if (download.url.find("Win64.zip") != std::string::npos) return &download;
    }
    return nullptr;
}

// How an update by manifest ended: with the task's final message sent, or
// with nothing changed and the full archive still to be tried.
enum class DeltaOutcome { Finished, UseArchive };

DeltaOutcome install_by_manifest(const fs::path& data_dir, const domain::ApiDownload& download,
                                 const std::string& version, const RenameFunction& rename,
                                 const messages::TaskReporter& reporter, const download::ProgressCallback& progress) {
    auto post = [&](domain::WorkerMessage message) { reporter.post(std::move(message)); };
    auto fall_back = [&](const std::string& why) {
        (void)platform::remove_tree(delta_downloads_dir(data_dir));  // the next update by manifest starts afresh
        platform::write_diagnostic_line(fmt::format("Update by manifest failed ({}), using the full archive", why));
        return DeltaOutcome::UseArchive;
    };
    auto fetched = fetch_delta(download, version, data_dir, reporter.cancel_flag(), progress);
    if (!fetched) {
        if (reporter.cancelled()) {
            (void)platform::remove_tree(delta_downloads_dir(data_dir));  // the next update by manifest starts afresh
            post(domain::Cancelled{});
            return DeltaOutcome::Finished;
        }
        return fall_back(fetched.error());
    }

    post(domain::Extracting{version});
    auto assembled = prepare_temp_tree(data_dir);
    if (assembled) assembled = assemble_delta(*fetched, state::instance_temp_dir(data_dir));
    if (assembled) assembled = check_new_build(state::instance_temp_dir(data_dir));
    (void)platform::remove_tree(delta_downloads_dir(data_dir));  // unpacked or useless now
    if (!assembled) {
        (void)platform::remove_tree(state::instance_temp_dir(data_dir));  // the archive's install replaces it
        return fall_back(assembled.error());
    }
    // From here on it is the full install's swap, with its texts; the archive
    // would end in the same renames, so a failure is reported, not retried.
    if (auto swapped = swap_in_temp_tree(data_dir, rename); !swapped) {
        post(domain::Error{fmt::format("Installation failed: {}", swapped.error())});
        return DeltaOutcome::Finished;
    }
    // Without the record the next update hashes the files instead.
    (void)record_installed_files(installed_files_path(data_dir), state::instance_dir(data_dir), fetched->manifest);
    remove_all_downloads(state::downloads_dir(data_dir));  // partial files of other versions are of no use now
    post(domain::Installed{version});
    return DeltaOutcome::Finished;
}

}  // namespace

void install_release(const state::Context& context, const domain::ReleaseData& release,
                     const messages::TaskReporter& reporter) {
    install_release(context, release, reporter, InstallOptions{});
}

void install_release(const state::Context& context, const domain::ReleaseData& release,
                     const messages::TaskReporter& reporter, const InstallOptions& options) {
    auto post = [&](domain::WorkerMessage message) { reporter.post(std::move(message)); };

    const domain::ApiDownload* download = find_windows_download(release);
    if (download == nullptr) {
        post(domain::Error{"No compatible download found for your platform"});
        return;
    }
    // A signed answer vouches for its own digest only; one fetched from the host
    // that serves the archive would prove nothing more than the transport.
    if (release.trusted && !download->sha256) {
        post(domain::Error{
            fmt::format("Installation failed: Release signature check failed: the signed answer gives no sha256 for {}",
                        download->url)});
        return;
    }
    // The version names the files of either route; a refused one changes nothing.
    if (auto usable = check_version_for_file_name(release.version); !usable) {
        post(domain::Error{fmt::format("Installation failed: {}", usable.error())});
        return;
    }
    // Told now rather than after a download that could not be put in place.
    if (auto not_held = check_instance_not_in_use(context.data_dir); !not_held) {
        post(domain::Error{fmt::format("Installation failed: {}", not_held.error())});
        return;
    }
    post(domain::Downloading{release.version});

    auto progress = [&](std::uint64_t downloaded, std::uint64_t total, double bytes_per_second) {
        post(domain::Progress{downloaded, total, bytes_per_second});
    };
    // A first install has nothing to reuse: the archive is the shortest way.
    if (has_manifest(*download) && state::is_installed(context.data_dir)) {
        if (!reporter.wait_until_shown()) return;  // an update goes only through the window
        if (install_by_manifest(context.data_dir, *download, release.version, options.rename, reporter, progress) ==
            DeltaOutcome::Finished) {
            return;
        }
        post(domain::Downloading{release.version});
    }

    // Nothing unverified is unpacked, let alone started, when a digest is known.
    auto fetched = fetch_archive(*download, release.version, state::downloads_dir(context.data_dir),
                                 reporter.cancel_flag(), progress);
    if (!fetched) {
        if (fetched.error().kind == FetchFailure::Kind::Cancelled) {
            post(domain::Cancelled{});
        } else {
            post(domain::Error{std::move(fetched.error().message)});
        }
        return;
    }
    const fs::path& archive = *fetched;
    // The download may overlap the window's start; what follows changes the installation.
    if (!reporter.wait_until_shown()) {
        remove_file_quietly(archive);
        return;
    }

    post(domain::Extracting{release.version});

    auto installed = install_archive(context.data_dir, archive, options.rename);
    remove_file_quietly(archive);
    if (!installed) {
        post(domain::Error{fmt::format("Installation failed: {}", installed.error())});
        return;
    }
    remove_all_downloads(state::downloads_dir(context.data_dir));  // partial files of other versions are of no use now
    post(domain::Installed{release.version});
}

}  // namespace kestro::install
