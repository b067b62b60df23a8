// The download engine: one URL streamed into one file, with progress reports,
// a cancel flag tested before every read, and one mirror fallback; optionally a
// download that survives interruption and is hashed as it is written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestro::download {

// (downloaded, total or 0 when unknown, bytes per second over about 3 s).
// `downloaded` counts the bytes already present when a file is continued.
using ProgressCallback = std::function<void(std::uint64_t, std::uint64_t, double)>;

struct DownloadResult {
    std::filesystem::path path;
    std::uint64_t bytes = 0;            // the file's whole length
    std::string source;                 // the URL that completed the file
    std::uint64_t resumed_from = 0;     // bytes kept from an earlier attempt (0: written whole by this call)
    std::optional<std::string> sha256;  // with DownloadOptions::hash: the file's digest, lower-case hex
};

// The client's time limits: the wait for the response head, and each single read.
struct DownloadLimits {
    std::chrono::milliseconds head = std::chrono::seconds(300);
    std::chrono::milliseconds read = std::chrono::seconds(300);
};

struct DownloadOptions {
    DownloadLimits limits;
    // A failure other than Cancel keeps the partial file and a record beside it
    // (see resume_record.hpp); the next call for the same URL asks for the rest
    // (Range with If-Range), and within one call a connection that drops after
    // data has flowed is resumed up to three times, after a short growing pause.
    bool resumable = false;
    // With `resumable`: continue a partial file whichever URL wrote it, without
    // If-Range. Only sound when a digest known in advance checks the result.
    bool continue_any_source = false;
    // Compute the SHA-256 of the whole file while writing it.
    bool hash = false;
    // The file may not grow past this: a longer announced length is refused
    // before anything is written, an endless body where it passes the limit.
    std::optional<std::uint64_t> max_bytes = std::nullopt;
};

// Blocks until the body is complete, a failure occurs or `cancel` is seen set.
// Cancel deletes the file (and its record). A volume too small for the
// announced length fails before anything is written; a write that finds the
// volume full removes the partial file. A download that is not resumable
// removes its file on every failure: without a record nothing could use it.
// A 206 is taken only when its Content-Range starts where the request asked
// and runs to the end; anything else, or a body that runs past its range,
// drops the partial file and the whole file is asked for once.
[[nodiscard]] std::expected<DownloadResult, std::string> download_file(const std::string& url,
                                                                       const std::filesystem::path& destination,
                                                                       const std::atomic<bool>& cancel,
                                                                       const ProgressCallback& progress,
                                                                       const DownloadOptions& options);
[[nodiscard]] std::expected<DownloadResult, std::string> download_file(const std::string& url,
                                                                       const std::filesystem::path& destination,
                                                                       const std::atomic<bool>& cancel,
                                                                       const ProgressCallback& progress,
                                                                       const DownloadLimits& limits = {});

// download_file with the primary URL, then once with the mirror when the primary
// failed and `cancel` is not set.
[[nodiscard]] std::expected<DownloadResult, std::string> download_with_fallback(
    const std::string& primary, const std::optional<std::string>& mirror, const std::filesystem::path& destination,
    const std::atomic<bool>& cancel, const ProgressCallback& progress, const DownloadOptions& options);
[[nodiscard]] std::expected<DownloadResult, std::string> download_with_fallback(
    const std::string& primary, const std::optional<std::string>& mirror, const std::filesystem::path& destination,
    const std::atomic<bool>& cancel, const ProgressCallback& progress, const DownloadLimits& limits = {});

}  // namespace kestro::download
