// A JSON reader that is stricter than the usual DOM parse: a key repeated in one
// object, a byte-order mark or trailing text is an error. Used for every JSON we read.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestro::text {

// Parses one JSON value; whitespace around it is allowed. The error text says
// what was found or expected and, for syntax errors, the line and column.
// Numbers keep their kind: 1.5 and 1e3 are floats, 18446744073709551615 unsigned.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text);

// Short name of a JSON value's type for error texts ("string", "boolean", ...).
std::string json_type_name(const nlohmann::json& value);

}  // namespace kestro::text
