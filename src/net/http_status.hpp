// HTTP status codes rendered for failure texts: "404 Not Found".
#pragma once

#include <string>

namespace kestro::net {

// The RFC 9110 reason phrase of a status code; empty when the RFC names none.
const char* reason_phrase(long code);

// Three-digit code, a space and the reason phrase, or "<unknown status code>"
// for a code without one ("599 <unknown status code>").
std::string status_text(long code);

}  // namespace kestro::net
