// The SHA-256 of a file, read through the platform layer in one pass.
#include <vector>

#include <fmt/format.h>

#include "crypto/sha256.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace kestro::crypto {

namespace {

// Larger reads than the page size cost nothing and halve the system calls of small ones.
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
    auto file = platform::open_for_reading(path);
    if (!file) return std::unexpected(fmt::format("Failed to open {}: {}", platform::path_text(path), file.error()));
    Sha256 digest;
    if (!digest.ok())
        return std::unexpected(fmt::format("Failed to read {}: SHA-256 is not available", platform::path_text(path)));
    std::vector<unsigned char> buffer(kReadSize);
    for (;;) {
        auto n = file->read(buffer.data(), buffer.size());
        if (!n) return std::unexpected(fmt::format("Failed to read {}: {}", platform::path_text(path), n.error()));
        if (*n == 0) break;
        digest.update(buffer.data(), *n);
    }
    return digest.hex();
}

}  // namespace kestro::crypto
