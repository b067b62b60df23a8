// Strict unsigned decimal parsing.
#include "text/decimal.hpp"

#include <charconv>

namespace kestro::text {

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
    // Only one sign is dropped: "+" alone is then empty, and "++5" fails on its second plus.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: "4294967296" is one too many for 32 bits.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace kestro::text
