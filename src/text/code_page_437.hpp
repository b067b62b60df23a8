// Code page 437, the encoding of ZIP entry names that are not flagged UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kestro::text {

// Every byte decoded from code page 437 to UTF-8; bytes below 0x80 are ASCII.
std::string cp437_to_utf8(std::string_view raw);

}  // namespace kestro::text
