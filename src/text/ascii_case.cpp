/*
 * Compares and lower-cases text one byte at a time, with a single folding function behind it all.
 * Only A to Z change, so the locale has no influence and the bytes of multi-byte UTF-8 characters
 * pass through intact.
 */
#include "text/ascii_case.hpp"

namespace kestro::text {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = fold(c);
    return out;
}

bool is_http_url(std::string_view url) {
    return starts_with_ignoring_ascii_case(url, "http://") || starts_with_ignoring_ascii_case(url, "https://");
}

}  // namespace kestro::text
