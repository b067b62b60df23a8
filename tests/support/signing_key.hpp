// An Ed25519 key pair made for one test: its public key in the launcher's form,
// signatures in the "latest.sig" form, and the private key as a PEM file.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "signature/ed25519.hpp"

namespace kestro::test {

class SigningKey {
public:
    SigningKey();  // a fresh random key; throws when OpenSSL cannot make one

    signature::PublicKey public_key() const;
    std::string public_base64() const;
    // The standard base64 of the 64-byte signature of exactly `message`.
    std::string sign_base64(std::string_view message) const;
    // PKCS#8 PEM, the form `kestro-release keygen` and `openssl genpkey` write.
    void write_private_pem(const std::filesystem::path& file) const;

private:
    struct Deleter {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, Deleter> key_;
};

}  // namespace kestro::test
