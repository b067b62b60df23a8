// The download engine: one response body copied into one file in 8192-byte reads,
// with throttled progress reports and the cancel flag tested before every read.
#include "download/download.hpp"

#include <cstdio>
#include <deque>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "platform/platform.hpp"

namespace kestro::download {

namespace {

using Clock = platform::MonotonicClock;

constexpr std::size_t kReadSize = 8192;
constexpr auto kReportInterval = std::chrono::milliseconds(100);
constexpr double kSpeedWindowSeconds = 3.0;

// Average speed over the samples of about the last three seconds.
class SpeedWindow {
public:
    double at(double t, std::uint64_t downloaded) {
        while (!samples_.empty() && t - samples_.front().first > kSpeedWindowSeconds) samples_.pop_front();
        samples_.emplace_back(t, downloaded);
        auto [t0, b0] = samples_.front();
        if (t0 < t) return static_cast<double>(downloaded - b0) / (t - t0);
        return 0.0;
    }

private:
    std::deque<std::pair<double, std::uint64_t>> samples_;
};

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
            return std::unexpected(
                fmt::format("Failed to create directory {}: {}", platform::path_text(parent), made.error()));
        }
    }
    // Never through a symbolic link: the temporary directory is shared with other users.
    auto file = platform::create_file_no_follow(destination);
    if (!file)
        return std::unexpected(
            fmt::format("Failed to create file {}: {}", platform::path_text(destination), file.error()));

    SpeedWindow speed;
    std::uint64_t downloaded = 0;
    const auto start = Clock::now();
    auto last_report = start - kReportInterval;
    auto report = [&](Clock::time_point now) {
        double rate = speed.at(seconds_between(start, now), downloaded);
        if (progress) progress(downloaded, total, rate);
    };

    // The body arrives as reads of at most 8192 bytes, each viewed where the client
    // received it and written from there: no copy, nothing allocated per chunk. The
    // cancel flag is tested before every read: here before the first, in the sink
    // before each next one, and once more before taking the end of the body.
    if (cancel.load()) return cancelled(*file, destination);
    std::optional<std::string> write_error;
    auto end = response->stream(kReadSize, [&](std::span<const char> chunk) {
        if (auto written = file->write_all(chunk.data(), chunk.size()); !written) {
            write_error = written.error();
            return false;
        }
        downloaded += chunk.size();
        auto now = Clock::now();
        if (now >= last_report + kReportInterval) {
            report(now);
            last_report = now;
        }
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
    if (first || !mirror) return first;
    std::fputs(fmt::format("Primary download failed ({}), trying mirror: {}\n", first.error(), *mirror).c_str(),
               stderr);
    return download_file(*mirror, destination, cancel, progress, limits);
}

}  // namespace kestro::download
