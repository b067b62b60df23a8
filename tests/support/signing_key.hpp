// An Ed25519 key pair made for one test: its public key in the launcher's form,
// signatures in the "latest.sig" form, and the private key as a PEM file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "signature/ed25519.hpp"
#include "signing/ed25519_key.hpp"

namespace kestro::test {

// The release tool's signer; a failure throws, so that a fixture cannot go on with no key.
class SigningKey {
public:
    SigningKey();  // a fresh random key

    signature::PublicKey public_key() const { return key_.public_key(); }
    std::string public_base64() const { return key_.public_base64(); }
    // The standard base64 of the 64-byte signature of exactly `message`.
    std::string sign_base64(std::string_view message) const;
    // PKCS#8 PEM, the form `kestro-release keygen` and `openssl genpkey` write.
    void write_private_pem(const std::filesystem::path& file) const;

private:
    signing::Ed25519Key key_;
};

}  // namespace kestro::test
