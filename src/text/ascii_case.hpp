// Case-insensitive comparison and lower-casing of protocol text (header names, URL
// schemes, hex digests), which fold only A to Z: Unicode case mapping would match what the protocols do not.
#pragma once

#include <string>
#include <string_view>

namespace kestro::text {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// The text with A to Z lower-cased and every other byte as it was.
std::string ascii_lowercase(std::string_view text);

// Whether the URL begins with "http://" or "https://" in any case.
bool is_http_url(std::string_view url);

}  // namespace kestro::text
