// Ed25519 verification with libsodium (the Windows build's: a far smaller library
// than OpenSSL's libcrypto for this one function).
#include <sodium.h>

#include "signature/ed25519.hpp"

namespace kestro::signature {

std::expected<bool, std::string> ed25519_verify(const PublicKey& key, std::string_view message,
                                                const Signature& signature) {
    // Idempotent and thread-safe; 1 means an earlier call did the work.
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium cannot start"));
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

}  // namespace kestro::signature
