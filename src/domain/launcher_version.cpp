// The launcher's own version text read as three numbers.
#include "domain/launcher_version.hpp"
#include "text/decimal.hpp"

namespace kestro::domain {

std::optional<std::array<std::uint32_t, 3>> parse_launcher_version(std::string_view text) {
    std::array<std::uint32_t, 3> parts{};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        std::string_view piece =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Must come before the store below, where a fourth piece would write past the array's end.
        if (count == parts.size()) return std::nullopt;
        auto value = text::parse_u32_decimal(piece);
        if (!value) return std::nullopt;
        parts[count++] = *value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != parts.size()) return std::nullopt;
    return parts;
}

}  // namespace kestro::domain
