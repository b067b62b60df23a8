// Test keys and signatures through OpenSSL's EVP interface.
#include "support/signing_key.hpp"

#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

#include "signature/base64.hpp"

namespace kestro::test {

// Makes an Ed25519 key pair in memory and hands it out in the forms a test needs. The one private
// key, owned by key_, is behind the raw public key, the signatures and the PEM file, so all of
// them match each other for the object's lifetime.
SigningKey::SigningKey() {
    EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (made == nullptr) throw std::runtime_error("OpenSSL cannot make an Ed25519 key");
    key_.reset(made);
}

signature::PublicKey SigningKey::public_key() const {
    signature::PublicKey raw{};
    // In and out: the buffer's capacity going in, the key's length coming back.
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size);
    return raw;
}

std::string SigningKey::public_base64() const { return signature::encode_base64(public_key()); }

std::string SigningKey::sign_base64(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // Ed25519 does its own hashing, so the digest is null and the whole message is signed in one
    // call.
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        throw std::runtime_error("OpenSSL cannot sign");
    }
    return signature::encode_base64({signature, size});
}

void SigningKey::write_private_pem(const std::filesystem::path& file) const {
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) throw std::runtime_error("cannot write " + file.string());
    // The null cipher and passphrase arguments leave the PEM unencrypted.
    PEM_write_PrivateKey(out, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
}

}  // namespace kestro::test
