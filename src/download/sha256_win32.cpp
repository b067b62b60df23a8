// SHA-256 of a file in one pass with Windows' CNG (BCrypt) hash provider.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "download/checksum.hpp"
#include "platform/platform.hpp"

namespace kestro::download {

namespace {

// Larger reads than the page size cost nothing and halve the system calls of small ones.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr ULONG kDigestSize = 32;

struct Algorithm {
    BCRYPT_ALG_HANDLE handle = nullptr;
    ~Algorithm() {
        if (handle != nullptr) ::BCryptCloseAlgorithmProvider(handle, 0);
    }
};
struct Hash {
    BCRYPT_HASH_HANDLE handle = nullptr;
    ~Hash() {
        if (handle != nullptr) ::BCryptDestroyHash(handle);
    }
};

}  // namespace

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
    auto file = platform::open_for_reading(path);
    if (!file) return std::unexpected(fmt::format("Failed to open {}: {}", platform::path_text(path), file.error()));

    // The hash object lives inside CNG (no object buffer of ours, Windows 7 and later).
    Algorithm algorithm;
    Hash hash;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(::BCryptCreateHash(algorithm.handle, &hash.handle, nullptr, 0, nullptr, 0, 0))) {
        return std::unexpected(fmt::format("Failed to read {}: SHA-256 is not available", platform::path_text(path)));
    }
    std::vector<unsigned char> buffer(kReadSize);
    for (;;) {
        auto n = file->read(buffer.data(), buffer.size());
        if (!n) return std::unexpected(fmt::format("Failed to read {}: {}", platform::path_text(path), n.error()));
        if (*n == 0) break;
        if (!BCRYPT_SUCCESS(::BCryptHashData(hash.handle, buffer.data(), static_cast<ULONG>(*n), 0))) {
            return std::unexpected(fmt::format("Failed to read {}: SHA-256 failed", platform::path_text(path)));
        }
    }
    std::array<unsigned char, kDigestSize> digest{};
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash.handle, digest.data(), kDigestSize, 0))) {
        return std::unexpected(fmt::format("Failed to read {}: SHA-256 failed", platform::path_text(path)));
    }

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(kDigestSize * 2);
    for (unsigned char byte : digest) {
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 0x0f]);
    }
    return hex;
}

}  // namespace kestro::download
