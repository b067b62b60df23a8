// The expiry time of a signed answer: UTC to the second, "2027-01-20T00:00:00Z".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::signature {

// Exactly "YYYY-MM-DDTHH:MM:SSZ" with a real date and time; nothing otherwise.
std::optional<std::chrono::sys_seconds> parse_utc_time(std::string_view text);

std::string format_utc_time(std::chrono::sys_seconds time);

}  // namespace kestro::signature
