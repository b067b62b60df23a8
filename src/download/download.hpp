// The download engine: one URL streamed into one file, with progress reports,
// a cancel flag tested before every read, and one mirror fallback.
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

// (downloaded, total or 0 when unknown, bytes per second over about 3 s)
using ProgressCallback = std::function<void(std::uint64_t, std::uint64_t, double)>;

struct DownloadResult {
    std::filesystem::path path;
    std::uint64_t bytes = 0;
};

// The client's time limits: the wait for the response head, and each single read.
struct DownloadLimits {
    std::chrono::milliseconds head = std::chrono::seconds(300);
    std::chrono::milliseconds read = std::chrono::seconds(300);
};

// Blocks until the body is complete, a failure occurs or `cancel` is seen set.
[[nodiscard]] std::expected<DownloadResult, std::string> download_file(const std::string& url,
                                                                       const std::filesystem::path& destination,
                                                                       const std::atomic<bool>& cancel,
                                                                       const ProgressCallback& progress,
                                                                       const DownloadLimits& limits = {});

// download_file with the primary URL, then once with the mirror when the primary
// failed and `cancel` is not set.
[[nodiscard]] std::expected<DownloadResult, std::string> download_with_fallback(
    const std::string& primary, const std::optional<std::string>& mirror, const std::filesystem::path& destination,
    const std::atomic<bool>& cancel, const ProgressCallback& progress, const DownloadLimits& limits = {});

}  // namespace kestro::download
