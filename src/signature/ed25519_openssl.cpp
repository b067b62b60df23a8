// Ed25519 verification with OpenSSL's EVP interface (one-shot DigestVerify, as Ed25519 requires).
#include <openssl/evp.h>

#include <memory>

#include "signature/ed25519.hpp"

namespace kestro::signature {

namespace {

// Holds OpenSSL's key and context in owners that free them on each return path, and verifies in
// three steps: load the raw key, bind it to a new context, then pass signature and message in a
// single call. A failure of the first two steps is an error, while the last gives true only for a
// result of 1.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::expected<bool, std::string> ed25519_verify(const PublicKey& key, std::string_view message,
                                                const Signature& signature) {
    std::unique_ptr<EVP_PKEY, KeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) return std::unexpected(std::string("OpenSSL cannot load an Ed25519 public key"));
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    // The digest type is null because Ed25519 does its own hashing.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return std::unexpected(std::string("OpenSSL cannot start an Ed25519 verification"));
    }
    int verified = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return verified == 1;
}

}  // namespace kestro::signature
