// The signature of a release answer: the trusted key list and the signature text
// ("latest.sig": one base64 Ed25519 signature per line) checked against the answer's bytes.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signature/ed25519.hpp"

namespace kestro::signature {

// At most two keys, so that a key can be rotated while the old one is still trusted.
inline constexpr std::size_t kMaxTrustedKeys = 2;

// "KEY" or "KEY;KEY", each the standard base64 of a raw 32-byte Ed25519 public
// key; white space around a key is ignored. Empty text gives no keys.
// Failures: "key {n} is not the base64 of 32 bytes", "more than two keys".
[[nodiscard]] std::expected<std::vector<PublicKey>, std::string> parse_public_keys(std::string_view text);

// Success when at least one non-empty line of `signature_text` (white space
// around it ignored) is the base64 of a 64-byte signature of exactly `body` by
// one of `keys`. Lines that are not such a text are skipped, so a publisher can
// add a signature for a new key without breaking older launchers.
// Failures: "it holds no signature", "no signature verifies with a trusted key",
// or the verifier's own failure.
[[nodiscard]] std::expected<void, std::string> verify_answer_signature(std::string_view body,
                                                                       std::string_view signature_text,
                                                                       std::span<const PublicKey> keys);

}  // namespace kestro::signature
