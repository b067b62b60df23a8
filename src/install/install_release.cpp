// The install task: download, verify, unpack, flatten and swap a release into the instance directory.
#include "install/install_release.hpp"

#include <fmt/format.h>

#include <atomic>
#include <system_error>

#include "install/fetch_archive.hpp"
#include "platform/platform.hpp"
#include "state/paths.hpp"

namespace kestro::install {

namespace fs = std::filesystem;

namespace {

void remove_file_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

const release::ApiDownload* find_windows_download(const release::ReleaseData& release) {
    for (const auto& download : release.downloads) {
        if (download.url.find("Win64.zip") != std::string::npos) return &download;
    }
    return nullptr;
}

}  // namespace

void install_release(const state::Context& context, const release::ReleaseData& release,
                     const messages::MessageSender& sender, const messages::RepaintPtr& repaint,
                     const messages::CancelFlag& cancel) {
    install_release(context, release, sender, repaint, cancel, InstallOptions{});
}

void install_release(const state::Context& context, const release::ReleaseData& release,
                     const messages::MessageSender& sender, const messages::RepaintPtr& repaint,
                     const messages::CancelFlag& cancel, const InstallOptions& options) {
    auto post = [&](messages::WorkerMessage message) { messages::post_message(sender, repaint, std::move(message)); };

    const release::ApiDownload* download = find_windows_download(release);
    if (download == nullptr) {
        post(messages::Error{"No compatible download found for your platform"});
        return;
    }
    // A signed answer vouches for its own digest only; one fetched from the host
    // that serves the archive would prove nothing more than the transport.
    if (release.trusted && !download->sha256) {
        post(messages::Error{
            fmt::format("Installation failed: Release signature check failed: the signed answer gives no sha256 for {}",
                        download->url)});
        return;
    }
    post(messages::Downloading{release.version});

    // A task without a flag simply cannot be cancelled.
    std::atomic<bool> never_cancelled{false};
    const std::atomic<bool>& cancelled = cancel ? *cancel : never_cancelled;
    auto progress = [&](std::uint64_t downloaded, std::uint64_t total, double bytes_per_second) {
        post(messages::Progress{downloaded, total, bytes_per_second});
    };
    // Nothing unverified is unpacked, let alone started, when a digest is known.
    auto fetched =
        fetch_archive(*download, release.version, state::downloads_dir(context.data_dir), cancelled, progress);
    if (!fetched) {
        post(std::move(fetched.error()));
        return;
    }
    const fs::path& archive = *fetched;

    post(messages::Extracting{release.version});

    auto installed = install_archive(context.data_dir, archive, options.rename);
    remove_file_quietly(archive);
    if (!installed) {
        post(messages::Error{fmt::format("Installation failed: {}", installed.error())});
        return;
    }
    post(messages::Installed{release.version});
}

}  // namespace kestro::install
