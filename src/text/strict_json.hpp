// A JSON reader that is stricter than the usual DOM parse: a key repeated in one
// object, a byte-order mark, a NUL byte or trailing text is an error. Used for every JSON we read.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestro::text {

// Says whether an object must not repeat a key, given the keys that lead to it from
// the top (empty for the top-level value; array elements add no key). The objects
// inside one that is not checked are not checked either: a reader that skips a value
// does not care what it holds.
using DuplicateKeyScope = std::function<bool(const std::vector<std::string>& path)>;

// Parses one JSON value; whitespace around it is allowed. The error text says
// what was found or expected and, for syntax errors, the line and column.
// Numbers keep their kind: 1.5 and 1e3 are floats, 18446744073709551615 unsigned.
// Without a scope every object is checked for repeated keys.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text,
                                                                           const DuplicateKeyScope& scope = {});

// Short name of a JSON value's type for error texts ("string", "boolean", ...).
std::string json_type_name(const nlohmann::json& value);

}  // namespace kestro::text
