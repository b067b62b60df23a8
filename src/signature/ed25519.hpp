// Ed25519 signature verification behind one function, so that a build picks the
// library that provides it (OpenSSL on Linux, libsodium on Windows).
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace kestro::signature {

using PublicKey = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

// True when `signature` is a valid Ed25519 signature of exactly `message` by
// `key`; false when it is not. An error only when this build cannot verify at
// all, or the library fails. Thread-safe.
[[nodiscard]] std::expected<bool, std::string> ed25519_verify(const PublicKey& key, std::string_view message,
                                                              const Signature& signature);

}  // namespace kestro::signature
