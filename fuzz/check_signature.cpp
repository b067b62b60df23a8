// The signature text of a release answer and the trusted key list: an answer
// verifies exactly when some line of the text is its signature, and a key list
// that reads writes back to the same keys.
#include "checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "signature/answer_signature.hpp"
#include "signature/base64.hpp"

namespace kestro::fuzz {

using signature::PublicKey;

namespace {

// A key made for these checks and its signature of kBody; no release trusts it.
constexpr std::string_view kKey = "ydYbgPXwsSsRJZexKdc+/fniEA/HJ4/kUg8aZgNMP+M=";
constexpr std::string_view kSignature =
    "7SMAjNSGYcO6GP7g7bwdXAZ/UaKYuMCpTiTjzOb0nVcbLM07j2ElM7Fhl5hw2o7GYchOJWWGmG7jKIv0aZ9fDQ==";
constexpr std::string_view kBody = R"({"data":{"version":"6.0.0"}})";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        lines.push_back(trimmed(text.substr(0, end)));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// Standard base64 of 64 bytes, the one text each signature has: 86 characters,
// the last with its 4 unused bits zero, then "==".
bool is_signature_text(std::string_view line) {
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (line.size() != 88 || !line.ends_with("==")) return false;
    for (std::size_t i = 0; i < 86; ++i) {
        if (kAlphabet.find(line[i]) == std::string_view::npos) return false;
    }
    return kAlphabet.find(line[85]) % 16 == 0;
}

std::string quoted(std::string_view text) { return fmt::format("{:?}", text.substr(0, 400)); }

std::optional<std::string> check_signature_text(std::string_view text, const std::vector<PublicKey>& keys) {
    auto lines = lines_of(text);
    bool signed_here = std::find(lines.begin(), lines.end(), kSignature) != lines.end();
    bool any = std::any_of(lines.begin(), lines.end(), is_signature_text);
    auto verified = signature::verify_answer_signature(kBody, text, keys);
    if (verified.has_value() != signed_here)
        return fmt::format("{} {}", quoted(text),
                           signed_here ? "holds the signature, yet is refused: " + verified.error()
                                       : std::string("holds no valid signature, yet verifies"));
    if (verified) return std::nullopt;
    const char* expected = any ? "no signature verifies with a trusted key" : "it holds no signature";
    if (verified.error() != expected)
        return fmt::format("{} is refused with {:?}, {:?} expected", quoted(text), verified.error(), expected);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_signature(std::span<const std::uint8_t> input) {
    if (input.empty()) return std::nullopt;
    std::string_view rest(reinterpret_cast<const char*>(input.data() + 1), input.size() - 1);
    auto keys = signature::parse_public_keys(kKey);
    if (!keys) return fmt::format("the check's own key does not read: {}", keys.error());
    // A build without Ed25519 refuses every signature; it has nothing to check here.
    std::string line(kSignature);
    if (!signature::verify_answer_signature(kBody, line, *keys)) return std::nullopt;

    switch (input[0] % 3) {
    case 0:  // a signature text for the known answer
        return check_signature_text(rest, *keys);
    case 1: {  // another answer under the known signature: never verifies
        if (rest == kBody) return std::nullopt;
        if (signature::verify_answer_signature(rest, line, *keys))
            return fmt::format("the signature of one answer verifies another: {}", quoted(rest));
        return std::nullopt;
    }
    default: {  // a list of trusted keys
        auto parsed = signature::parse_public_keys(rest);
        if (!parsed) {
            const std::string& e = parsed.error();
            if (e == "more than two keys" || (e.starts_with("key ") && e.ends_with(" is not the base64 of 32 bytes")))
                return std::nullopt;
            return fmt::format("{} is refused without its fixed text: {}", quoted(rest), e);
        }
        if (parsed->size() > signature::kMaxTrustedKeys)
            return fmt::format("{} gives {} keys", quoted(rest), parsed->size());
        std::string written;
        for (const PublicKey& key : *parsed) {
            if (!written.empty()) written += ';';
            written += signature::encode_base64(key);
        }
        auto again = signature::parse_public_keys(written);
        if (!again || *again != *parsed)
            return fmt::format("{} reads as keys {:?} that read back differently", quoted(rest), written);
        return std::nullopt;
    }
    }
}

}  // namespace kestro::fuzz
