// Unicode text helpers (full lower-casing, White_Space trimming, UTF-8 checks).
// unicode_text_posix.cpp implements them on ICU.
#pragma once

#include <string>
#include <string_view>

namespace kestro::text {

// Full Unicode lower-case mapping (root locale), UTF-8 in and out.
// Invalid UTF-8 sequences become U+FFFD first.
std::string to_lower(std::string_view utf8);

// The key under which a file system that ignores letter case (Windows) takes two
// names for one: each code point replaced by the simple lower case of its simple
// upper case, without context, so that "Ä" and "ä", "Σ", "σ" and "ς", "I", "i"
// and "ı" meet. It may join names such a file system keeps apart, never the
// reverse. Invalid UTF-8 sequences become U+FFFD first.
std::string fold_file_name(std::string_view utf8);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string trim_white_space(std::string_view utf8);

// The text up to its first character with the White_Space property (all of it when
// there is none); an invalid sequence counts as part of the word.
std::string_view first_word(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kestro::text
