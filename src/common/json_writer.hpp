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

// One float in the writer's form: shortest digits that read back; plain decimal notation
// when the decimal exponent is in -5..15 ("1.0", "0.85", "0.0001"), else scientific ("1e-7",
// "1.5e300"); -0.0 as "-0.0"; NaN and infinities as null.
void append_json_double(std::string& out, double value);

// Deepest nesting of arrays and objects parse_json accepts. Deeper texts are refused: every
// walker over a parsed value recurses, and a client body must not be able to exhaust the stack.
inline constexpr int kMaxJsonDepth = 128;

// Parses a JSON text; never throws. Duplicate keys keep the last value. Refuses texts nested
// deeper than kMaxJsonDepth.
Result<Json> parse_json(std::string_view text);

}  // namespace tolvane
