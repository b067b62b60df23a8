// Downloads one URL into one file with download_file, for the throughput benchmark.
// Usage: bench_download URL DESTINATION
#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "download/download.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: bench_download URL DESTINATION\n", stderr);
        return 2;
    }
    std::atomic<bool> cancel{false};
    std::uint64_t reports = 0;
    auto result = kestro::download::download_file(argv[1], argv[2], cancel,
                                                  [&](std::uint64_t, std::uint64_t, double) { ++reports; });
    if (!result) {
        std::fputs(fmt::format("{}\n", result.error()).c_str(), stderr);
        return 1;
    }
    std::fputs(fmt::format("{} bytes, {} reports\n", result->bytes, reports).c_str(), stderr);
    return 0;
}
