// Standard base64 (RFC 4648 alphabet, with padding), the form keys and signatures travel in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestro::signature {

std::string encode_base64(std::span<const unsigned char> bytes);

// Strict: only the standard alphabet, the length a multiple of four, padding
// only at the end and unused bits zero, so every byte string has one text.
// Nothing for anything else.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace kestro::signature
