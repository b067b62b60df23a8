// Trusted key lists and the check of an answer's signature text.
#include "signature/answer_signature.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "signature/base64.hpp"

namespace kestro::signature {

namespace {

// Turns key list text into raw keys and checks a body against such keys. Both entry points cut
// their text into items, at semicolons or at line feeds, trim each item and pass it to
// decode_exact, which fixes the byte count. They differ on a bad item: the key parser refuses the
// whole list, the verifier skips the line.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The length is checked after decoding: 32 bytes are 44 characters of base64, 64 bytes are 88.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> decode_exact(std::string_view text) {
    auto bytes = decode_base64(text);
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<unsigned char, N> out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace

std::expected<std::vector<PublicKey>, std::string> parse_public_keys(std::string_view text) {
    std::vector<PublicKey> keys;
    // Only wholly blank text means no keys. "KEY;" fails at key 2, because the empty item after
    // the semicolon decodes to 0 bytes.
    if (trimmed(text).empty()) return keys;
    std::size_t number = 0;
    while (true) {
        std::size_t end = text.find(';');
        std::string_view item = trimmed(text.substr(0, end));
        ++number;
        auto key = decode_exact<32>(item);
        if (!key) return std::unexpected(fmt::format("key {} is not the base64 of 32 bytes", number));
        keys.push_back(*key);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    if (keys.size() > kMaxTrustedKeys) return std::unexpected(std::string("more than two keys"));
    return keys;
}

std::expected<void, std::string> verify_answer_signature(std::string_view body, std::string_view signature_text,
                                                         std::span<const PublicKey> keys) {
    bool any = false;
    while (!signature_text.empty()) {
        std::size_t end = signature_text.find('\n');
        std::string_view line = trimmed(signature_text.substr(0, end));
        // Moves on before the line is examined, so the continue below cannot meet the same line
        // again.
        signature_text.remove_prefix(end == std::string_view::npos ? signature_text.size() : end + 1);
        auto signature = decode_exact<64>(line);
        if (!signature) continue;
        any = true;
        for (const PublicKey& key : keys) {
            auto verified = ed25519_verify(key, body, *signature);
            // A failure of the verifier itself ends the check at once, without trying further keys
            // or lines.
            if (!verified) return std::unexpected(verified.error());
            if (*verified) return {};
        }
    }
    if (!any) return std::unexpected(std::string("it holds no signature"));
    return std::unexpected(std::string("no signature verifies with a trusted key"));
}

}  // namespace kestro::signature
