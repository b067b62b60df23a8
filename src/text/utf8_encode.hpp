// Writing one code point as UTF-8, for the code that builds UTF-8 from code points
// itself (UTF-16 from Windows, the case tables).
#pragma once

#include <string>

namespace kestro::text {

// Appends `c` (at most U+10FFFF) in one to four bytes.
void append_utf8(std::string& out, char32_t c);

}  // namespace kestro::text
