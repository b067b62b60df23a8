// Standard base64 encoding and strict decoding.
#include "signature/base64.hpp"

namespace kestro::signature {

namespace {

// Converts between bytes and base64 text through 24-bit groups, each made of three bytes or four
// 6-bit values. kAlphabet maps a value to its character and value_of maps it back, so the two must
// agree. Encoding takes any bytes, while decoding refuses text the encoder would not write, so
// decoded text encodes back to itself.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string encode_base64(std::span<const unsigned char> bytes) {
    std::string out;
    // Rounds up to whole groups: 1 byte gives 4 characters, 4 bytes give 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        // Absent bytes stay zero in the group: the single byte 0x4D makes 0x4D0000, written
        // "TQ==".
        unsigned group = static_cast<unsigned>(bytes[i]) << 16;
        if (n > 1) group |= static_cast<unsigned>(bytes[i + 1]) << 8;
        if (n > 2) group |= bytes[i + 2];
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(n > 1 ? kAlphabet[(group >> 6) & 63] : '=');
        out.push_back(n > 2 ? kAlphabet[group & 63] : '=');
    }
    return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (text.ends_with("==")) {
        padding = 2;
    } else if (text.ends_with('=')) {
        padding = 1;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        unsigned group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Only the counted padding of the last group stands for zero; an '=' elsewhere gets -1
            // from value_of and fails.
            bool padded = last && k >= 4 - padding;
            int v = padded ? 0 : value_of(text[i + k]);
            if (v < 0) return std::nullopt;
            group = (group << 6) | static_cast<unsigned>(v);
        }
        // Bits that no byte uses must be zero, or two texts would give one key.
        if (last && padding == 2 && (group & 0xFFFF) != 0) return std::nullopt;
        // One '=' leaves 16 data bits and 8 unused ones: "TWE=" passes, while "TWF=" leaves 0x40
        // and fails.
        if (last && padding == 1 && (group & 0xFF) != 0) return std::nullopt;
        out.push_back(static_cast<char>(group >> 16));
        if (!(last && padding == 2)) out.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (!(last && padding >= 1)) out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

}  // namespace kestro::signature
