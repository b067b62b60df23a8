// SHA-256 computed piece by piece, so a digest can be taken while bytes are written,
// and the digest of a text or a file in one call.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kestro::crypto {

class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    // False when the digest is not available (the library could not set it up).
    bool ok() const;
    void update(const void* data, std::size_t size);
    // 64 lower-case hex characters of everything given since construction or reset.
    std::string hex();
    // Starts again from nothing.
    void reset();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// 64 lower-case hex characters of the SHA-256 of `bytes`; empty when the digest is not available.
inline std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.hex();
}

// 64 lower-case hex characters of the file's SHA-256, read in one pass.
[[nodiscard]] std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

}  // namespace kestro::crypto
