// Unicode text helpers on ICU.
#include "text/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kestro::text {

// Walks UTF-8 with ICU's macros, which decode one code point, move the index and give a negative
// value for an invalid sequence. The helpers differ in what they do with that value: validation
// rejects the text, folding puts in U+FFFD, trimming stops there and the word search reads on.
bool is_valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    // Valid text is copied as it is, without the detour through UTF-16.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
    return out;
}

std::string to_lower(std::string_view utf8) {
    std::string out;
    // The root locale keeps the result independent of the user's language: "I" becomes "i" even on
    // a Turkish system.
    icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string fold_file_name(std::string_view utf8) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    std::string out;
    out.reserve(utf8.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // Going through upper case joins letters that lower-casing alone keeps apart: "ς" becomes
        // "Σ" and then "σ", "ı" becomes "I" and then "i".
        c = c < 0 ? 0xFFFD : u_tolower(u_toupper(c));
        char bytes[U8_MAX_LENGTH];
        int32_t n = 0;
        // This macro checks neither bounds nor the code point; the buffer holds the longest
        // sequence, and invalid input has been replaced above.
        U8_APPEND_UNSAFE(bytes, n, c);
        out.append(bytes, static_cast<std::size_t>(n));
    }
    return out;
}

std::string trim_white_space(std::string_view utf8) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t length = static_cast<int32_t>(utf8.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        begin = next;
    }
    int32_t end = length;
    // Text that is all white space has begin at length already, so this loop is skipped and the
    // result is empty.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        end = prev;
    }
    return std::string(utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string_view first_word(std::string_view utf8) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t length = static_cast<int32_t>(utf8.size());
    int32_t end = 0;
    while (end < length) {
        int32_t next = end;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // Leading white space ends the word at once: " a" gives an empty view.
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        end = next;
    }
    // A view into the caller's bytes, valid only while they live.
    return utf8.substr(0, static_cast<std::size_t>(end));
}

}  // namespace kestro::text
