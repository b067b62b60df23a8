// The download engine: one response body copied into one file in large pieces,
// with throttled progress reports and the cancel flag tested before every read;
// in resumable mode a partial file is continued with a range request.
#include "download/download.hpp"

#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "download/content_range.hpp"
#include "download/progress_pacing.hpp"
#include "download/resume_record.hpp"
#include "download/sha256_thread.hpp"
#include "net/http_client.hpp"
#include "platform/clock.hpp"
#include "platform/diagnostics.hpp"
#include "platform/disk_space.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace kestro::download {

namespace fs = std::filesystem;

namespace {

using Clock = platform::MonotonicClock;

// Large pieces keep the number of write calls low on a fast link; each ends at
// a multiple of the piece size in the body, so the writes stay page-aligned.
constexpr std::size_t kPieceSize = 256 * 1024;
// Pauses before the resumes of a dropped connection within one call.
constexpr std::chrono::milliseconds kResumePauses[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                                       std::chrono::seconds(1)};
constexpr std::chrono::milliseconds kPauseSlice{50};

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// What the server says identifies this version of the resource.
std::string validator_of(const net::HttpResponse& response) {
    if (auto etag = response.header("ETag"); etag && !etag->empty()) return *etag;
    return response.header("Last-Modified").value_or("");
}

// One call of download_file: the requests it makes and the file they fill.
class Download {
public:
    Download(const std::string& url, const fs::path& destination, const std::atomic<bool>& cancel,
             const ProgressCallback& progress, const DownloadOptions& options, net::HttpClient client)
        : url_(url),
          destination_(destination),
          cancel_(cancel),
          progress_(progress),
          options_(options),
          client_(std::move(client)) {}

    [[nodiscard]] std::expected<DownloadResult, std::string> run();

private:
    // How one response went: the body is complete, or another request follows.
    enum class Next { Complete, Request };

    void take_partial_file();
    [[nodiscard]] std::expected<Next, std::string> fetch(int& resumes_left);
    void start_over();
    [[nodiscard]] std::expected<void, std::string> hash_present_part();
    std::unexpected<std::string> cancelled();
    std::unexpected<std::string> too_large() const;
    bool pause_before_resume(int resumes_left);
    void report(Clock::time_point now);

    const std::string& url_;
    const fs::path& destination_;
    const std::atomic<bool>& cancel_;
    const ProgressCallback& progress_;
    const DownloadOptions& options_;
    net::HttpClient client_;

    std::uint64_t present_ = 0;       // bytes of this body in the file
    std::uint64_t total_ = 0;         // the whole length, 0 when unknown
    std::uint64_t travelled_ = 0;     // bytes received by this call: the speed counts only these
    std::uint64_t resumed_from_ = 0;  // bytes that were on disk before this call
    std::string validator_;           // sent as If-Range with a range request; empty: none sent
    Sha256Thread hash_;               // the digest on its own thread while the body streams
    std::uint64_t hashed_ = 0;        // bytes of the file fed to hash_
    SpeedWindow speed_;
    std::optional<Clock::time_point> start_;
    std::optional<ReportThrottle> throttle_;
};

std::expected<DownloadResult, std::string> Download::run() {
    if (options_.resumable) take_partial_file();
    int resumes_left = static_cast<int>(std::size(kResumePauses));
    for (;;) {
        auto next = fetch(resumes_left);
        if (!next) return std::unexpected(next.error());
        if (*next == Next::Complete) break;
    }
    // A record that stays is checked, and replaced, by the next download to this path.
    if (options_.resumable) (void)platform::remove_file(resume_record_path(destination_));
    DownloadResult result{destination_, present_, url_, resumed_from_, std::nullopt};
    if (options_.hash) {
        if (!hash_.ok()) {
            return std::unexpected(
                fmt::format("Failed to read {}: SHA-256 is not available", platform::path_text(destination_)));
        }
        result.sha256 = hash_.hex();
    }
    return result;
}

// A partial file is continued when its record says it came from this URL with a
// validator to check it by, or from anywhere when the caller checks the digest.
void Download::take_partial_file() {
    auto record = read_resume_record(destination_);
    std::error_code ec;
    auto status = fs::symlink_status(destination_, ec);
    if (!record || ec || !fs::is_regular_file(status)) return;
    std::uint64_t size = fs::file_size(destination_, ec);
    if (ec || size == 0 || (record->total > 0 && size > record->total)) return;
    const bool same_source = record->url == url_;
    if (!options_.continue_any_source && (!same_source || record->validator.empty())) return;
    present_ = size;
    resumed_from_ = size;
    total_ = record->total;
    validator_ = same_source ? record->validator : "";
}

void Download::start_over() {
    present_ = 0;
    resumed_from_ = 0;
    validator_.clear();
    hash_.reset();
    hashed_ = 0;
}

std::expected<void, std::string> Download::hash_present_part() {
    if (!options_.hash || hashed_ == present_) return {};
    auto file = platform::open_for_reading(destination_);
    if (!file)
        return std::unexpected(fmt::format("Failed to open {}: {}", platform::path_text(destination_), file.error()));
    std::vector<char> buffer(kPieceSize);
    while (hashed_ < present_) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), present_ - hashed_));
        auto n = file->read_at(hashed_, buffer.data(), want);
        if (!n)
            return std::unexpected(fmt::format("Failed to read {}: {}", platform::path_text(destination_), n.error()));
        if (*n == 0)
            return std::unexpected(
                fmt::format("Failed to read {}: file is shorter", platform::path_text(destination_)));
        hash_.update(buffer.data(), *n);
        hashed_ += *n;
    }
    return {};
}

std::unexpected<std::string> Download::cancelled() {
    if (options_.resumable) {
        discard_partial_download(destination_);
    } else {
        (void)platform::remove_file(destination_);  // the next attempt replaces it
    }
    return std::unexpected(std::string("Download cancelled"));
}

std::unexpected<std::string> Download::too_large() const {
    return std::unexpected(fmt::format("Download from {} is larger than {} bytes", url_, *options_.max_bytes));
}

// False when the cancel flag was set during the pause.
bool Download::pause_before_resume(int resumes_left) {
    auto pause = kResumePauses[std::size(kResumePauses) - static_cast<std::size_t>(resumes_left)];
    const auto until = Clock::now() + pause;
    while (Clock::now() < until) {
        if (cancel_.load()) return false;
        std::this_thread::sleep_for(kPauseSlice);
    }
    return !cancel_.load();
}

void Download::report(Clock::time_point now) {
    double rate = speed_.at(seconds_between(*start_, now), travelled_);
    if (progress_) progress_(present_, total_, rate);
}

std::expected<Download::Next, std::string> Download::fetch(int& resumes_left) {
    std::vector<std::string> headers;
    if (present_ > 0) {
        headers.push_back(fmt::format("Range: bytes={}-", present_));
        if (!validator_.empty()) headers.push_back("If-Range: " + validator_);
    }
    const bool cancelled_before_request = cancel_.load();
    // A request after a drop within this call is part of the resume and may be retried too.
    const bool resuming = travelled_ > 0;
    auto response = client_.get(url_, &cancel_, headers);
    if (!response) {
        // Cancel pressed while the server kept us waiting.
        if (!cancelled_before_request && cancel_.load()) {
            if (options_.resumable) return cancelled();
            return std::unexpected(std::string("Download cancelled"));
        }
        if (resuming && resumes_left > 0) {
            if (!pause_before_resume(resumes_left--)) return cancelled();
            return Next::Request;
        }
        return std::unexpected(fmt::format("Failed to download from {}: {}", url_, response.error()));
    }

    // A 206 that continues the file gives this much more; its body stops there.
    std::optional<std::uint64_t> range_end;
    if (present_ > 0) {
        std::optional<ContentRange> range;
        if (response->status() == 206) range = parse_content_range(response->header("Content-Range").value_or(""));
        const std::string served = validator_of(*response);
        // Only the rest, from where the request asked to the end of the file, continues it.
        const std::uint64_t whole = range && range->total ? *range->total : total_;  // 0: unknown
        const auto length = response->content_length();
        const bool continues = range && range->first == present_ && whole > 0 && range->last + 1 == whole &&
                               (total_ == 0 || whole == total_) &&
                               (!length || *length == range->last - range->first + 1) &&
                               (validator_.empty() || served.empty() || served == validator_);
        if (continues) {
            total_ = whole;
            range_end = whole;
        } else if (response->status() == 416 || response->status() == 206) {
            // A range we cannot use: the partial file goes, and the whole body is asked for.
            discard_partial_download(destination_);
            start_over();
            return Next::Request;
        } else {
            // A 200 (ranges ignored, or If-Range found the resource changed) is the whole body.
            start_over();
        }
    }
    if (present_ == 0) {
        // A part of a body we did not ask a part of is no body at all.
        if (!response->is_success() || response->status() == 206) {
            return std::unexpected(fmt::format("Download from {} returned HTTP {}", url_, response->status_line()));
        }
        total_ = response->content_length().value_or(0);
    }
    if (options_.max_bytes && total_ > *options_.max_bytes) {
        discard_partial_download(destination_);
        return too_large();
    }

    const auto parent = destination_.parent_path();
    // A partial file that is not continued is replaced by the whole body: its
    // space counts as free, and it must not outlive a refusal below.
    if (options_.resumable && present_ == 0) discard_partial_download(destination_);
    if (total_ > present_) {
        if (auto room = platform::check_disk_space(parent.empty() ? fs::path(".") : parent, total_ - present_); !room) {
            // A partial file that cannot be completed would only hold the space:
            // without it the volume is as short of room for the whole file.
            if (options_.resumable) discard_partial_download(destination_);
            return std::unexpected(room.error());
        }
    }
    if (!parent.empty()) {
        if (auto made = platform::create_directories(parent); !made) {
            return std::unexpected(
                fmt::format("Failed to create directory {}: {}", platform::path_text(parent), made.error()));
        }
    }
    // Never through a symbolic link: the destination's folder may be shared with other users.
    auto file = present_ > 0 ? platform::open_for_resume(destination_) : platform::create_file_no_follow(destination_);
    if (!file)
        return std::unexpected(
            fmt::format("Failed to create file {}: {}", platform::path_text(destination_), file.error()));
    if (auto hashed = hash_present_part(); !hashed) return std::unexpected(hashed.error());
    if (options_.resumable) {
        validator_ = validator_of(*response);
        (void)write_resume_record(destination_, {url_, validator_, total_});  // costs only the chance to resume
    }

    if (!start_) {
        start_ = Clock::now();
        throttle_.emplace(*start_);
    }
    // The body arrives as pieces of at most 256 KiB, each viewed where the client
    // received it and written from there: no copy, nothing allocated per chunk. The
    // cancel flag is tested before every read: here before the first, in the sink
    // before each next one, and once more before taking the end of the body.
    if (cancel_.load()) {
        (void)file->close();  // the download has failed already: that is the failure to report
        return cancelled();
    }
    std::optional<std::string> write_error;
    bool past_range = false;  // the 206 sent more than its Content-Range said
    bool past_limit = false;  // the file would pass max_bytes
    const std::uint64_t travelled_before = travelled_;
    auto end = response->stream(kPieceSize, [&](std::span<const char> chunk) {
        if (range_end && present_ + chunk.size() > *range_end) {
            past_range = true;
            return false;
        }
        if (options_.max_bytes && present_ + chunk.size() > *options_.max_bytes) {
            past_limit = true;
            return false;
        }
        if (auto written = file->write_all(chunk.data(), chunk.size()); !written) {
            write_error = written.error();
            return false;
        }
        if (options_.hash) {
            hash_.update(chunk.data(), chunk.size());
            hashed_ += chunk.size();
        }
        present_ += chunk.size();
        travelled_ += chunk.size();
        if (auto now = Clock::now(); throttle_->due(now)) report(now);
        return !cancel_.load();
    });
    if (write_error) {
        (void)file->close();  // the download has failed already: that is the failure to report
        // A partial file is worth resuming, but not at the price of a full disk.
        if (!options_.resumable || file->out_of_space()) discard_partial_download(destination_);
        return std::unexpected(fmt::format("Failed to write to file: {}", *write_error));
    }
    if (past_limit) {
        (void)file->close();
        discard_partial_download(destination_);
        return too_large();
    }
    // A read cut short by the cancel flag is the cancellation, not a stream failure.
    if (cancel_.load()) {
        (void)file->close();  // the download has failed already: that is the failure to report
        return cancelled();
    }
    if (past_range || (end && range_end && present_ != *range_end)) {
        // Which of its bytes belong where is anyone's guess: the whole file, once.
        (void)file->close();
        discard_partial_download(destination_);
        start_over();
        return Next::Request;
    }
    if (!end) {
        (void)file->close();  // the download has failed already: that is the failure to report
        const bool flowed = travelled_ > travelled_before;
        const bool checkable = !validator_.empty() || options_.continue_any_source;
        if (options_.resumable && flowed && checkable && resumes_left > 0) {
            if (!pause_before_resume(resumes_left--)) return cancelled();
            return Next::Request;
        }
        if (!options_.resumable) discard_partial_download(destination_);
        return std::unexpected(fmt::format("Failed to read download stream: {}", end.error()));
    }
    report(Clock::now());
    // Closing is where a delayed write error surfaces; the body is not on disk then.
    if (auto closed = file->close(); !closed) {
        if (!options_.resumable || file->out_of_space()) discard_partial_download(destination_);
        return std::unexpected(fmt::format("Failed to write to file: {}", closed.error()));
    }
    return Next::Complete;
}

}  // namespace

std::expected<DownloadResult, std::string> download_file(const std::string& url, const fs::path& destination,
                                                         const std::atomic<bool>& cancel,
                                                         const ProgressCallback& progress,
                                                         const DownloadOptions& options) {
    auto client = net::HttpClient::create({.head_limit = options.limits.head,
                                           .body_limit = options.limits.read,
                                           .body_limit_kind = net::BodyLimit::EachRead});
    if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error()));
    return Download(url, destination, cancel, progress, options, std::move(*client)).run();
}

std::expected<DownloadResult, std::string> download_file(const std::string& url, const fs::path& destination,
                                                         const std::atomic<bool>& cancel,
                                                         const ProgressCallback& progress,
                                                         const DownloadLimits& limits) {
    return download_file(url, destination, cancel, progress, DownloadOptions{.limits = limits});
}

std::expected<DownloadResult, std::string> download_with_fallback(
    const std::string& primary, const std::optional<std::string>& mirror, const fs::path& destination,
    const std::atomic<bool>& cancel, const ProgressCallback& progress, const DownloadOptions& options) {
    auto first = download_file(primary, destination, cancel, progress, options);
    // After Cancel the mirror is not asked at all: a mirror that never answers would
    // otherwise hold the window in "Cancelling" for the whole head limit.
    if (first || !mirror || cancel.load()) return first;
    platform::write_diagnostic_line(
        fmt::format("Primary download failed ({}), trying mirror: {}", first.error(), *mirror));
    return download_file(*mirror, destination, cancel, progress, options);
}

std::expected<DownloadResult, std::string> download_with_fallback(
    const std::string& primary, const std::optional<std::string>& mirror, const fs::path& destination,
    const std::atomic<bool>& cancel, const ProgressCallback& progress, const DownloadLimits& limits) {
    return download_with_fallback(primary, mirror, destination, cancel, progress, DownloadOptions{.limits = limits});
}

}  // namespace kestro::download
