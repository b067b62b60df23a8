// Ed25519 for a build without a library that provides it: every check fails.
#include "signature/ed25519.hpp"

namespace kestro::signature {

std::expected<bool, std::string> ed25519_verify(const PublicKey&, std::string_view, const Signature&) {
    return std::unexpected(std::string("this build cannot verify Ed25519 signatures"));
}

}  // namespace kestro::signature
