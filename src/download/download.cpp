// The download engine: one response body copied into one file in large pieces,
// with throttled progress reports and the cancel flag tested before every read.
#include "download/download.hpp"

#include <span>

#include <fmt/format.h>

#include "download/progress_pacing.hpp"
#include "net/http_client.hpp"
#include "platform/platform.hpp"

namespace kestro::download {

namespace {

using Clock = platform::MonotonicClock;

// Large pieces keep the number of write calls low on a fast link; each ends at
// a multiple of the piece size in the body, so the writes stay page-aligned.
constexpr std::size_t kPieceSize = 256 * 1024;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::unexpected<std::string> cancelled(platform::OutputFile& file, const std::filesystem::path& destination) {
    (void)file.close();
    (void)platform::remove_file(destination);
    return std::unexpected(std::string("Download cancelled"));
}

}  // namespace

std::expected<DownloadResult, std::string> download_file(const std::string& url,
                                                         const std::filesystem::path& destination,
                                                         const std::atomic<bool>& cancel,
                                                         const ProgressCallback& progress,
                                                         const DownloadLimits& limits) {
    auto client = net::HttpClient::create(
        {.head_limit = limits.head, .body_limit = limits.read, .body_limit_kind = net::BodyLimit::EachRead});
    if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error()));

    const bool cancelled_before_request = cancel.load();
    auto response = client->get(url, &cancel);
    if (!response) {
        // Cancel pressed while the server kept us waiting: nothing has been written yet.
        if (!cancelled_before_request && cancel.load()) return std::unexpected(std::string("Download cancelled"));
        return std::unexpected(fmt::format("Failed to download from {}: {}", url, response.error()));
    }
    if (!response->is_success()) {
        return std::unexpected(fmt::format("Download from {} returned HTTP {}", url, response->status_line()));
    }
    const std::uint64_t total = response->content_length().value_or(0);

    const auto parent = destination.parent_path();
    if (!parent.empty()) {
        if (auto made = platform::create_directories(parent); !made) {
            return std::unexpected(fmt::format("Failed to create directory {}: {}", parent.string(), made.error()));
        }
    }
    // Never through a symbolic link: the temporary directory is shared with other users.
    auto file = platform::create_file_no_follow(destination);
    if (!file) return std::unexpected(fmt::format("Failed to create file {}: {}", destination.string(), file.error()));

    SpeedWindow speed;
    std::uint64_t downloaded = 0;
    const auto start = Clock::now();
    ReportThrottle throttle(start);
    auto report = [&](Clock::time_point now) {
        double rate = speed.at(seconds_between(start, now), downloaded);
        if (progress) progress(downloaded, total, rate);
    };

    // The body arrives as pieces of at most 256 KiB, each viewed where the client
    // received it and written from there: no copy, nothing allocated per chunk. The
    // cancel flag is tested before every read: here before the first, in the sink
    // before each next one, and once more before taking the end of the body.
    if (cancel.load()) return cancelled(*file, destination);
    std::optional<std::string> write_error;
    auto end = response->stream(kPieceSize, [&](std::span<const char> chunk) {
        if (auto written = file->write_all(chunk.data(), chunk.size()); !written) {
            write_error = written.error();
            return false;
        }
        downloaded += chunk.size();
        if (auto now = Clock::now(); throttle.due(now)) report(now);
        return !cancel.load();
    });
    if (write_error) {
        (void)file->close();
        return std::unexpected(fmt::format("Failed to write to file: {}", *write_error));
    }
    // A read cut short by the cancel flag is the cancellation, not a stream failure.
    if (cancel.load()) return cancelled(*file, destination);
    if (!end) {
        (void)file->close();
        return std::unexpected(fmt::format("Failed to read download stream: {}", end.error()));
    }
    report(Clock::now());
    // Closing is where a delayed write error surfaces; the body is not on disk then.
    if (auto closed = file->close(); !closed) {
        return std::unexpected(fmt::format("Failed to write to file: {}", closed.error()));
    }
    return DownloadResult{destination, downloaded};
}

std::expected<DownloadResult, std::string> download_with_fallback(
    const std::string& primary, const std::optional<std::string>& mirror, const std::filesystem::path& destination,
    const std::atomic<bool>& cancel, const ProgressCallback& progress, const DownloadLimits& limits) {
    auto first = download_file(primary, destination, cancel, progress, limits);
    // After Cancel the mirror is not asked at all: a mirror that never answers would
    // otherwise hold the window in "Cancelling" for the whole head limit.
    if (first || !mirror || cancel.load()) return first;
    platform::write_diagnostic_line(
        fmt::format("Primary download failed ({}), trying mirror: {}", first.error(), *mirror));
    return download_file(*mirror, destination, cancel, progress, limits);
}

}  // namespace kestro::download
