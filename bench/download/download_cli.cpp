// Downloads one URL into one file with download_file, for the throughput benchmark.
// Usage: bench_download [--sha256] URL DESTINATION   (--sha256: the digest taken while
// the body streams, as the install task takes it, and printed)
#include <atomic>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "download/download.hpp"

int main(int argc, char** argv) {
    const bool hash = argc == 4 && std::strcmp(argv[1], "--sha256") == 0;
    if (hash) ++argv, --argc;
    if (argc != 3) {
        std::fputs("usage: bench_download [--sha256] URL DESTINATION\n", stderr);
        return 2;
    }
    std::atomic<bool> cancel{false};
    std::uint64_t reports = 0;
    kestro::download::DownloadOptions options;
    options.hash = hash;
    auto result = kestro::download::download_file(
        argv[1], argv[2], cancel, [&](std::uint64_t, std::uint64_t, double) { ++reports; }, options);
    if (!result) {
        std::fputs(fmt::format("{}\n", result.error()).c_str(), stderr);
        return 1;
    }
    std::fputs(fmt::format("{} bytes, {} reports {}\n", result->bytes, reports, result->sha256.value_or("")).c_str(),
               stderr);
    return 0;
}
