// SHA-256 of a file through OpenSSL's digest interface.
#include "sha256.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace kestro::release_tool {

// Hashes a file in 64 KiB blocks, so memory use does not grow with its size, and returns the
// digest as hexadecimal text or an error message.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected(std::string("cannot start a SHA-256 digest"));
    }
    std::array<char, 65536> buffer;
    while (in) {
        in.read(buffer.data(), buffer.size());
        // The last read usually falls short and sets the fail bit, yet its bytes still count:
        // 150000 bytes arrive as 65536, 65536 and 18928.
        if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Only bad() marks a real read error here, as reaching the end also sets the fail bit.
    if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace kestro::release_tool
