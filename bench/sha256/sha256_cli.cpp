// Prints the SHA-256 of one file as sha256_file computes it, for the digest benchmark.
// Usage: bench_sha256 FILE
#include <cstdio>

#include <fmt/format.h>

#include "crypto/sha256.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: bench_sha256 FILE\n", stderr);
        return 2;
    }
    auto digest = kestro::crypto::sha256_file(argv[1]);
    if (!digest) {
        std::fputs(fmt::format("{}\n", digest.error()).c_str(), stderr);
        return 1;
    }
    std::fputs(fmt::format("{}  {}\n", *digest, argv[1]).c_str(), stdout);
    return 0;
}
