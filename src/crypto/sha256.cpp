// Incremental SHA-256 with OpenSSL's EVP interface.
#include "crypto/sha256.hpp"

#include <array>

#include <openssl/evp.h>

namespace kestro::crypto {

// Hashes bytes through one OpenSSL context, with `ok` carrying a failure forward: once it is
// false, update() ignores its data and hex() returns an empty string instead of a digest.
struct Sha256::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Members initialise in declaration order, so `context` must stay above `ok`, whose
    // initialiser reads it.
    bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

bool Sha256::ok() const { return state_->ok; }

void Sha256::update(const void* data, std::size_t size) {
    if (state_->ok && size > 0) state_->ok = EVP_DigestUpdate(state_->context, data, size) == 1;
}

std::string Sha256::hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int size = 0;
    if (!state_->ok || EVP_DigestFinal_ex(state_->context, digest.data(), &size) != 1) {
        state_->ok = false;
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0f]);
    }
    // EVP_DigestFinal_ex ends the digest, so the context needs a new init before the next update()
    // can add data.
    reset();
    return text;
}

void Sha256::reset() { state_->ok = EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) == 1; }

}  // namespace kestro::crypto
