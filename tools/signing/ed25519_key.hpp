// An Ed25519 private key: made or read from PEM, its public key in the launcher's
// form, and signatures of release answers.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "signature/ed25519.hpp"

namespace kestro::signing {

class Ed25519Key {
public:
    [[nodiscard]] static std::expected<Ed25519Key, std::string> generate();
    // A PKCS#8 PEM private key, as private_pem and `openssl genpkey -algorithm ed25519`
    // write it; `source` names where the text came from in a failure.
    [[nodiscard]] static std::expected<Ed25519Key, std::string> from_pem(std::string_view pem, std::string_view source);

    Ed25519Key(Ed25519Key&&) noexcept;
    Ed25519Key& operator=(Ed25519Key&&) noexcept;
    ~Ed25519Key();

    signature::PublicKey public_key() const;
    // The standard base64 of the raw 32-byte public key: the launcher's build option form.
    std::string public_base64() const;
    // The 64-byte signature of exactly `message`.
    [[nodiscard]] std::expected<signature::Signature, std::string> sign(std::string_view message) const;
    // Its standard base64, a line of "latest.sig" without the line end.
    [[nodiscard]] std::expected<std::string, std::string> sign_base64(std::string_view message) const;
    [[nodiscard]] std::expected<std::string, std::string> private_pem() const;

private:
    struct State;
    explicit Ed25519Key(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kestro::signing
