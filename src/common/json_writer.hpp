#pragma once
// The one JSON text writer. Every byte that leaves the gateway or is hashed goes through it:
// keys in ascending byte order, integers in decimal, floats in the shortest form that reads
// back (always with a point or an exponent, exponent without "+" or leading zeros),
// non-finite numbers as null, non-ASCII as is, control characters as lower-case \u00xx,
// invalid UTF-8 replaced by U+FFFD. It never throws.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tolvane {

using Json = nlohmann::json;

// Compact form, as sent over HTTP and hashed.
std::string write_json(const Json& value);
void append_json(std::string& out, const Json& value);

// Two-space indented form, as written to files and shown to people.
std::string write_json_pretty(const Json& value);

// One JSON string literal (quotes included) with the writer's escaping.
void append_json_string(std::string& out, std::string_view text);

// Parses a JSON text; never throws. Duplicate keys keep the last value.
Result<Json> parse_json(std::string_view text);

}  // namespace tolvane
