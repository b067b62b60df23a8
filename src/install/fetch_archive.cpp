// The install's download stage: private folder, digest first, resumable transfer,
// the mirror continuing the primary's file, and the digest taken while writing.
#include "install/fetch_archive.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "download/checksum.hpp"
#include "download/resume_record.hpp"
#include "install/stale_downloads.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "text/unicode_text.hpp"

namespace kestro::install {

namespace fs = std::filesystem;

// Another user who could write there could swap the archive between its check
// and its extraction.
std::expected<void, std::string> make_download_folder(const fs::path& dir) {
    if (platform::is_real_directory(dir)) return {};
    if (auto parent = platform::create_directories(dir.parent_path()); !parent) {
        return std::unexpected(
            fmt::format("Failed to create directory {}: {}", platform::path_text(dir.parent_path()), parent.error()));
    }
    // A link (or a file) in its place would take our writes wherever it leads,
    // and refusing it would fail every update for good: it goes, itself only,
    // never what it points to, and the folder is made anew.
    if (auto removed = platform::remove_tree(dir); !removed) {
        return std::unexpected(fmt::format("Failed to remove {}: {}", platform::path_text(dir), removed.error()));
    }
    if (auto made = platform::create_private_directory(dir); !made) {
        return std::unexpected(
            fmt::format("Failed to create directory {}: {}", platform::path_text(dir), made.error()));
    }
    return {};
}

namespace {

std::unexpected<FetchFailure> download_failed(const std::string& text) {
    return std::unexpected(FetchFailure{FetchFailure::Kind::Failed, fmt::format("Download failed: {}", text)});
}

std::unexpected<FetchFailure> install_failed(const std::string& text) {
    return std::unexpected(FetchFailure{FetchFailure::Kind::Failed, fmt::format("Installation failed: {}", text)});
}

std::unexpected<FetchFailure> cancelled() { return std::unexpected(FetchFailure{FetchFailure::Kind::Cancelled, {}}); }

}  // namespace

std::expected<void, std::string> check_version_for_file_name(std::string_view version) {
    auto refuse = [&](std::string_view why) {
        return std::unexpected(fmt::format("Release version {:?} cannot be part of a file name: {}", version, why));
    };
    if (!text::is_valid_utf8(version)) return refuse("it is not valid UTF-8");
    for (char c : version) {
        if (static_cast<unsigned char>(c) < 0x20) return refuse("it holds a control character");
        // The name's end is ".zip", so a trailing dot or space of the version stays inside it.
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
            return refuse(fmt::format("it holds '{}', which Windows does not allow in a file name", c));
        }
    }
    return {};
}

fs::path archive_path_for(const fs::path& downloads_dir, const std::string& version) {
    std::string safe = version;
    for (char& c : safe) {
        if (c == ' ' || c == '/' || c == '\\') c = '-';
    }
    // The version is UTF-8 text from the network, never the narrow code page's.
    return downloads_dir / platform::path_from_utf8(fmt::format("KestroLauncher-{}.zip", safe));
}

std::expected<fs::path, FetchFailure> fetch_archive(const domain::ApiDownload& download, const std::string& version,
                                                    const fs::path& downloads_dir, const std::atomic<bool>& cancel,
                                                    const download::ProgressCallback& progress,
                                                    const download::DownloadLimits& limits) {
    // The digest is known before the first byte, so the file can be hashed as it
    // is written and a mirror may continue what the primary left.
    std::optional<std::string> digest = download.sha256;
    if (!digest && download.sha256Url) {
        auto fetched = download::fetch_checksum(*download.sha256Url);
        if (!fetched) return install_failed(fetched.error());
        digest = std::move(*fetched);
    }

    if (auto usable = check_version_for_file_name(version); !usable) return install_failed(usable.error());
    const fs::path archive = archive_path_for(downloads_dir, version);
    if (auto folder = make_download_folder(archive.parent_path()); !folder) return download_failed(folder.error());
    // Only this version's partial archive can still be continued.
    remove_other_downloads(downloads_dir, version);

    const download::DownloadOptions options{
        .limits = limits, .resumable = true, .continue_any_source = digest.has_value(), .hash = digest.has_value()};
    auto fetched =
        download::download_with_fallback(download.url, download.mirrorUrl, archive, cancel, progress, options);
    if (!fetched) {
        if (cancel.load()) return cancelled();
        return download_failed(fetched.error());
    }
    if (!digest) return archive;

    auto verified = download::compare_sha256(fetched->sha256.value_or(""), *digest);
    if (!verified && fetched->resumed_from > 0) {
        // The continued part may not belong to these bytes: fetch the file whole, once.
        download::discard_partial_download(archive);
        auto options_whole = options;
        options_whole.continue_any_source = false;
        fetched = download::download_file(fetched->source, archive, cancel, progress, options_whole);
        if (!fetched) {
            if (cancel.load()) return cancelled();
            return download_failed(fetched.error());
        }
        verified = download::compare_sha256(fetched->sha256.value_or(""), *digest);
    }
    if (!verified) {
        download::discard_partial_download(archive);
        return install_failed(verified.error());
    }
    return archive;
}

}  // namespace kestro::install
