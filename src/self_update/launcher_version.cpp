// The launcher's own version text read as three numbers.
#include <charconv>

#include "self_update/self_update.hpp"

namespace kestro::self_update {

namespace {

// An optional single "+" then one or more ASCII digits, fitting in 32 bits.
std::optional<std::uint32_t> parse_piece(std::string_view piece) {
    // std::from_chars accepts no leading "+", so it is dropped here; a second one, as in "++1",
    // fails the digit check.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // 4294967296 is all digits but one past the 32-bit maximum, so it ends here with an
    // out-of-range error.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

}  // namespace

// Pieces keep their order, so comparing two results ranks 1.10.0 above 1.9.9.
std::optional<std::array<std::uint32_t, 3>> parse_launcher_version(std::string_view text) {
    std::array<std::uint32_t, 3> parts{};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        std::string_view piece =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == parts.size()) return std::nullopt;
        auto value = parse_piece(piece);
        if (!value) return std::nullopt;
        parts[count++] = *value;
        if (dot == std::string_view::npos) break;
        // After a trailing dot start equals the text's size, which substr allows; the empty piece
        // is then refused.
        start = dot + 1;
    }
    if (count != parts.size()) return std::nullopt;
    return parts;
}

}  // namespace kestro::self_update
