#pragma once
// The one JSON text writer. Every byte that leaves the gateway or is hashed goes through it:
// keys in ascending byte order (or, for a client's body, in the order they came), integers in
// decimal, floats in the shortest form that reads
// back (always with a point or an exponent, exponent without "+" or leading zeros),
// non-finite numbers as null, non-ASCII as is, control characters as lower-case \u00xx,
// invalid UTF-8 replaced by U+FFFD. It never throws.
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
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
  using iterator = typename Base::iterator;
  using value_type = typename Base::value_type;
  using Base::Base;

  // A new member makes room first. A growing std::vector copies its elements instead of
  // moving them when their move may throw, and a member's `const` name makes it so: each
  // growth would copy every member value deeply (a whole conversation, when a body gains a
  // member or the parser reads the member after "messages"). Here only the names are copied.
  // A name already present changes nothing, so references to members stay valid as before.
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    if (auto it = member_named(key); it != this->end()) return {it, false};
    make_room();
    return Base::emplace(std::forward<K>(key), T(std::forward<V>(value)));
  }
  T& operator[](const Key& key) { return emplace(key, T{}).first->second; }
  template <class K>
    requires(!std::is_same_v<std::remove_cvref_t<K>, Key>)
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  const T& operator[](const Key& key) const { return this->at(key); }
  std::pair<iterator, bool> insert(value_type&& member) {
    if (auto it = member_named(member.first); it != this->end()) return {it, false};
    make_room();
    return Base::insert(std::move(member));
  }
  std::pair<iterator, bool> insert(const value_type& member) {
    if (auto it = member_named(member.first); it != this->end()) return {it, false};
    make_room();
    return Base::insert(member);
  }
  template <class It>
    requires std::input_iterator<It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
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

 private:
  template <class K>
  iterator member_named(const K& key) {
    for (auto it = this->begin(); it != this->end(); ++it) {
      if (it->first == key) return it;
    }
    return this->end();
  }

  void make_room() {
    if (this->size() < this->capacity()) return;
    typename Base::Container grown;
    grown.reserve(this->empty() ? 4 : 2 * this->size());
    for (auto& member : *this) grown.emplace_back(member.first, std::move(member.second));
    static_cast<typename Base::Container&>(*this).swap(grown);
  }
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
