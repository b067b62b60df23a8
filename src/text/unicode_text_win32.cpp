// Unicode text helpers where ICU is absent (the Windows build): tables generated
// from the Unicode Character Database at build time (cmake/generate_unicode_tables.py).
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "text/unicode_text.hpp"
#include "text/utf8_encode.hpp"

namespace kestro::text {

namespace {

// Maps one code point to exactly one other. Tables of this type are searched with lower_bound on
// `code`, so their entries must stand in ascending order of `code` or lookups miss.
struct SimpleLower {
    char32_t code;
    char32_t lower;
};
// The result is ready-made UTF-8 rather than a code point, so one letter can become several.
// to_lower appends it as it stands.
struct FullLower {
    char32_t code;
    const char* lower;  // UTF-8
};
// Both ends belong to the range. in_ranges needs the ranges of a table sorted and not overlapping.
struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "unicode_tables.inc"

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kCapitalSigma = 0x03A3;

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
    // Finds the first range that begins after `c`; only the range just before it can then hold
    // `c`. If there is none before it, `c` lies below the whole table.
    auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                               [](char32_t value, const CodeRange& r) { return value < r.first; });
    return it != std::begin(ranges) && c <= std::prev(it)->last;
}

// The next code point of `s` from `i`, which it advances. An ill-formed sequence
// yields U+FFFD and advances past its maximal well-formed prefix only (at least
// one byte), the substitution ICU and the WHATWG encoding standard make.
char32_t next_code_point(std::string_view s, std::size_t& i, bool& valid) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    // Reads without a bounds check, so the caller must make sure that `i` is less than s.size().
    const std::uint8_t lead = byte(i++);
    valid = true;
    if (lead < 0x80) return lead;
    std::size_t length = 0;
    char32_t c = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
    // C0 and C1 could only start overlong forms, so they fall through to the last branch together
    // with stray continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        // After E0, a second byte below A0 would spell a code point under U+0800, which has a
        // shorter form.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        // The same for F0 and code points under U+10000; the F4 limit below keeps the result at or
        // under U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        valid = false;
        return kReplacement;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i >= s.size()) {
            valid = false;
            return kReplacement;
        }
        const std::uint8_t b = byte(i);
        const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        // Returns before `i` moves past the byte that does not fit, so that byte is decoded next
        // as a lead: E2 82 41 gives U+FFFD and then "A".
        if (!fits) {
            valid = false;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        c = (c << 6) | (b & 0x3F);
        ++i;
    }
    return c;
}

std::u32string decode_lossy(std::string_view s) {
    std::u32string out;
    // Each code point uses up at least one byte, so the byte count is enough room.
    out.reserve(s.size());
    bool valid = true;
    for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i, valid));
    return out;
}

bool is_white_space(char32_t c) { return in_ranges(kWhiteSpace, c); }

// Final_Sigma: a cased letter before (case-ignorable ones skipped) and none after.
bool is_final_sigma(const std::u32string& text, std::size_t at) {
    bool cased_before = false;
    for (std::size_t k = at; k-- > 0;) {
        if (in_ranges(kCaseIgnorable, text[k])) continue;
        cased_before = in_ranges(kCased, text[k]);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t k = at + 1; k < text.size(); ++k) {
        if (in_ranges(kCaseIgnorable, text[k])) continue;
        // The first code point that is not case-ignorable decides; running out of text counts as
        // no cased letter after.
        return !in_ranges(kCased, text[k]);
    }
    return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    bool valid = true;
    for (std::size_t i = 0; i < bytes.size() && valid;) next_code_point(bytes, i, valid);
    return valid;
}

std::string lossy_utf8(std::string_view bytes) {
    // Validity comes from the flag and not from seeing U+FFFD, which well-formed input may itself
    // contain.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    for (char32_t c : decode_lossy(bytes)) append_utf8(out, c);
    return out;
}

// Replaces each code point on its own, without the context and the longer results that to_lower
// has, so the number of code points stays the same.
std::string fold_file_name(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (char32_t c : decode_lossy(utf8)) {
        auto it = std::lower_bound(std::begin(kNameFold), std::end(kNameFold), c,
                                   [](const SimpleLower& m, char32_t value) { return m.code < value; });
        append_utf8(out, it != std::end(kNameFold) && it->code == c ? it->lower : c);
    }
    return out;
}

std::string to_lower(std::string_view utf8) {
    const std::u32string text = decode_lossy(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        // Sigma is settled before the tables because its lower case depends on its neighbours,
        // which a table lookup cannot see.
        if (c == kCapitalSigma) {
            append_utf8(out, is_final_sigma(text, i) ? 0x03C2 : 0x03C3);
            continue;
        }
        auto full = std::lower_bound(std::begin(kFullLower), std::end(kFullLower), c,
                                     [](const FullLower& m, char32_t value) { return m.code < value; });
        // A full mapping wins over a simple one for the same code point.
        if (full != std::end(kFullLower) && full->code == c) {
            out += full->lower;
            continue;
        }
        auto simple = std::lower_bound(std::begin(kSimpleLower), std::end(kSimpleLower), c,
                                       [](const SimpleLower& m, char32_t value) { return m.code < value; });
        append_utf8(out, simple != std::end(kSimpleLower) && simple->code == c ? simple->lower : c);
    }
    return out;
}

std::string trim_white_space(std::string_view utf8) {
    // Only well-formed code points are White_Space: trimming stops at an ill-formed byte.
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        std::size_t next = begin;
        bool valid = true;
        const char32_t c = next_code_point(utf8, next, valid);
        if (!valid || !is_white_space(c)) break;
        begin = next;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        // Step back over continuation bytes to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(utf8[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        bool valid = true;
        const char32_t c = next_code_point(utf8, next, valid);
        // `next != end` catches stray continuation bytes: for a space followed by 80, the step
        // back lands on the space, which decodes to one byte and leaves 80 uncovered, so trimming
        // stops.
        if (!valid || next != end || !is_white_space(c)) break;
        end = start;
    }
    return std::string(utf8.substr(begin, end - begin));
}

// Leading white space gives an empty result, and ill-formed bytes count as part of the word. The
// result points into the caller's buffer and is valid only as long as that is.
std::string_view first_word(std::string_view utf8) {
    std::size_t end = 0;
    while (end < utf8.size()) {
        std::size_t next = end;
        bool valid = true;
        const char32_t c = next_code_point(utf8, next, valid);
        if (valid && is_white_space(c)) break;
        end = next;
    }
    return utf8.substr(0, end);
}

}  // namespace kestro::text
