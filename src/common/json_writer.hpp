#pragma once
// The one JSON text writer. Every byte that leaves the gateway or is hashed goes through it:
// keys in ascending byte order (or, for a client's body, in the order they came), integers in
// decimal, floats in the shortest form that reads
// back (always with a point or an exponent, exponent without "+" or leading zeros),
// non-finite numbers as null, non-ASCII as is, control characters as lower-case \u00xx,
// invalid UTF-8 replaced by U+FFFD. It never throws.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tolvane {

// The members of a JSON object in the order they were read or added: a client's body goes
// upstream as it came (models write a structured answer in its schema's property order).
// Two objects are equal when they hold the same members, whatever their order.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct MemberOrderMap : nlohmann::ordered_map<Key, T, IgnoredLess, Allocator> {
  using Base = nlohmann::ordered_map<Key, T, IgnoredLess, Allocator>;
  using Base::Base;
  using Base::emplace;

  // The base only moves values in; a member copied from another object is copied here.
  std::pair<typename Base::iterator, bool> emplace(const Key& key, const T& value) {
    return Base::emplace(key, T(value));
  }

  friend bool operator==(const MemberOrderMap& a, const MemberOrderMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
      const auto it = b.find(key);
      if (it == b.end() || !(it->second == value)) return false;
    }
    return true;
  }
  friend bool operator!=(const MemberOrderMap& a, const MemberOrderMap& b) { return !(a == b); }
};

using Json = nlohmann::basic_json<MemberOrderMap>;

// Compact form, keys in ascending byte order: the system's own answers and documents, and
// every text that is hashed.
std::string write_json(const Json& value);
void append_json(std::string& out, const Json& value);

// As append_json, with every object member named `skipped` left out at any depth: the text
// write_json gives for a copy stripped of those members, without building the copy.
void append_json_without(std::string& out, const Json& value, std::string_view skipped);

// Compact form with every object's members in their own order: bodies forwarded upstream
// and answers passed back, which keep the order the client or the upstream gave them.
std::string write_json_in_order(const Json& value);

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
