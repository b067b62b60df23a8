// Incremental SHA-256 with Windows' CNG (BCrypt) hash provider.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <array>

#include "crypto/sha256.hpp"

namespace kestro::crypto {

namespace {
constexpr ULONG kDigestSize = 32;
}  // namespace

// The hash object lives inside CNG (no object buffer of ours, Windows 7 and later);
// a finished hash cannot take more data, so reset() makes a new one.
struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = false;

    State() {
        ok = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
        if (ok) start();
    }
    ~State() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
        if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    void start() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
        hash = nullptr;
        ok = algorithm != nullptr && BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

bool Sha256::ok() const { return state_->ok; }

void Sha256::update(const void* data, std::size_t size) {
    // BCryptHashData takes at most 4 GiB at a time.
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (state_->ok && size > 0) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(size, 0x40000000));
        state_->ok = BCRYPT_SUCCESS(::BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), n, 0));
        bytes += n;
        size -= n;
    }
}

std::string Sha256::hex() {
    std::array<unsigned char, kDigestSize> digest{};
    if (!state_->ok || !BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, digest.data(), kDigestSize, 0))) {
        state_->ok = false;
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(kDigestSize * 2);
    for (unsigned char byte : digest) {
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0x0f]);
    }
    reset();
    return text;
}

void Sha256::reset() { state_->start(); }

}  // namespace kestro::crypto
