// Content-Range values of the form "bytes FIRST-LAST/TOTAL".
#include "download/content_range.hpp"

#include <charconv>

namespace kestro::download {

namespace {

// Reads decimal digits at the front of `text`; none when there are none or they overflow.
std::optional<std::uint64_t> take_number(std::string_view& text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // For an unsigned value from_chars takes no sign and skips no white space, so "-5" and " 5"
    // give none.
    if (error != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// Removes `c` from the front of `text`, or leaves `text` as it was and returns false.
bool take(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
    constexpr std::string_view kUnit = "bytes ";
    if (!value.starts_with(kUnit)) return std::nullopt;
    value.remove_prefix(kUnit.size());
    ContentRange range;
    auto first = take_number(value);
    if (!first || !take(value, '-')) return std::nullopt;
    auto last = take_number(value);
    // Equal ends are valid, since "0-0" is a range of one byte.
    if (!last || !take(value, '/') || *last < *first) return std::nullopt;
    range.first = *first;
    range.last = *last;
    if (value == "*") return range;
    auto total = take_number(value);
    // `last` is inclusive, so 999 fits a total of 1000 but 1000 does not. Text left after the
    // total refuses the whole value.
    if (!total || !value.empty() || *last >= *total) return std::nullopt;
    range.total = *total;
    return range;
}

}  // namespace kestro::download
