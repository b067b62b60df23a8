// SHA-256 of a file in one pass with OpenSSL's EVP interface.
#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "download/checksum.hpp"
#include "platform/platform.hpp"

namespace kestro::download {

namespace {

// Larger reads than the page size cost nothing and halve the system calls of small ones.
constexpr std::size_t kReadSize = 64 * 1024;

// Lets a unique_ptr own the context, so each early return in sha256_file frees it.
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// Returns the digest as lower-case hex, or a message naming the path when opening, setting up the
// digest or reading fails.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
    auto file = platform::open_for_reading(path);
    if (!file) return std::unexpected(fmt::format("Failed to open {}: {}", platform::path_text(path), file.error()));

    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected(fmt::format("Failed to read {}: SHA-256 is not available", platform::path_text(path)));
    }
    std::vector<unsigned char> buffer(kReadSize);
    // A read may fill only part of the buffer, so just the *n bytes it reported are hashed. Zero
    // bytes marks the end, which means an empty file skips the update and yields the digest of no
    // input.
    for (;;) {
        auto n = file->read(buffer.data(), buffer.size());
        if (!n) return std::unexpected(fmt::format("Failed to read {}: {}", platform::path_text(path), n.error()));
        if (*n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), *n);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &size);

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // Two characters for each byte: the 32 bytes of SHA-256 give 64.
    hex.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

}  // namespace kestro::download
