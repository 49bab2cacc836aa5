/*
 * Serialises a TOML table by walking it recursively and appending to one output string. Tables and
 * arrays made up of tables become sections with headers, tracked by a shared path of keys; other
 * values go on one line through the inline writer, which also handles tables nested inside mixed
 * arrays. Keys are sorted at each level, so equal tables give equal text. Text that is not valid
 * UTF-8 is reported by an exception that the entry point turns into an error result.
 */
#include "agents/toml_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/json_writer.hpp"
#include "common/unicode.hpp"

namespace tolvane {
namespace {

// Thrown from deep inside the recursion, so the append functions need no error return; write_toml
// catches it.
struct InvalidText {
  std::string what;
};

// An empty array must not count: all_of is true for it, and with no element there would be no
// [[...]] header, so the key would vanish. It is written inline as [] instead.
bool is_array_of_tables(const toml::node& node) {
  const toml::array* array = node.as_array();
  if (array == nullptr || array->empty()) return false;
  return std::all_of(array->begin(), array->end(),
                     [](const toml::node& element) { return element.is_table(); });
}

// The keys in ascending byte order (std::string compares bytes as unsigned).
std::vector<std::string> sorted_keys(const toml::table& table) {
  std::vector<std::string> keys;
  for (auto&& [key, value] : table) keys.emplace_back(key.str());
  std::sort(keys.begin(), keys.end());
  return keys;
}

void append_basic_string(std::string& out, std::string_view text) {
  if (!valid_utf8(text)) throw InvalidText{"字符串不是有效的 UTF-8"};
  out += '"';
  for (const char c : text) {
    // Plain char may be signed, and the bytes of a multi-byte character would then compare as
    // below 0x20 and be escaped. As unsigned values they pass through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// A key such as a.b needs quotes, since a bare dot would split it into two keys. An empty key is
// written as "".
void append_key(std::string& out, std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
  if (bare) {
    out += key;
  } else {
    append_basic_string(out, key);
  }
}

// Pads to two digits, so 7 gives "07"; only the last two digits of a larger value would be kept.
void append_two_digits(std::string& out, unsigned value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

void append_date(std::string& out, const toml::date& date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04u-", static_cast<unsigned>(date.year));
  out += text;
  append_two_digits(out, date.month);
  out += '-';
  append_two_digits(out, date.day);
}

void append_time(std::string& out, const toml::time& time) {
  append_two_digits(out, time.hour);
  out += ':';
  append_two_digits(out, time.minute);
  out += ':';
  append_two_digits(out, time.second);
  // Nine digits keep the leading zeros, and trailing ones are cut: 50000000 ns gives ".05".
  // Because the value is not zero, a digit other than 0 remains to stop the cutting.
  if (time.nanosecond != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09u", static_cast<unsigned>(time.nanosecond));
    std::string digits(fraction);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
}

void append_date_time(std::string& out, const toml::date_time& value) {
  append_date(out, value.date);
  out += 'T';
  append_time(out, value.time);
  // Without an offset this is a local date-time, and adding "Z" would change its meaning.
  if (!value.offset) return;
  const int minutes = value.offset->minutes;
  if (minutes == 0) {
    out += 'Z';
    return;
  }
  // The sign is written once and the parts use the absolute value, since both quotient and
  // remainder of a negative number can be negative: -330 gives "-05:30".
  out += minutes < 0 ? '-' : '+';
  append_two_digits(out, static_cast<unsigned>(std::abs(minutes) / 60));
  out += ':';
  append_two_digits(out, static_cast<unsigned>(std::abs(minutes) % 60));
}

// JSON has no form for nan or infinity, so TOML's words are written here. A finite value needs its
// point or exponent, or it would read back as an integer.
void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    append_json_double(out, value);  // always with a point or an exponent
  }
}

void append_inline(std::string& out, const toml::node& node);

void append_inline_table(std::string& out, const toml::table& table) {
  if (table.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const std::string& key : sorted_keys(table)) {
    if (!first) out += ", ";
    first = false;
    append_key(out, key);
    out += " = ";
    // The key comes from this same table, so the lookup cannot give null.
    append_inline(out, *table.get(key));
  }
  out += " }";
}

void append_inline(std::string& out, const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: append_basic_string(out, node.as_string()->get()); break;
    case toml::node_type::integer: out += std::to_string(node.as_integer()->get()); break;
    case toml::node_type::floating_point: append_float(out, node.as_floating_point()->get()); break;
    case toml::node_type::boolean: out += node.as_boolean()->get() ? "true" : "false"; break;
    case toml::node_type::date: append_date(out, node.as_date()->get()); break;
    case toml::node_type::time: append_time(out, node.as_time()->get()); break;
    case toml::node_type::date_time: append_date_time(out, node.as_date_time()->get()); break;
    case toml::node_type::table: append_inline_table(out, *node.as_table()); break;
    case toml::node_type::array: {
      out += '[';
      bool first = true;
      for (const toml::node& element : *node.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_inline(out, element);
      }
      out += ']';
      break;
    }
    case toml::node_type::none: break;
  }
}

// Each part is quoted on its own: the parts servers and a.b give servers."a.b". Even an empty key
// adds its two quotes, so the test for empty text holds only before the first part.
std::string dotted(const std::vector<std::string>& path) {
  std::string text;
  for (const std::string& part : path) {
    if (!text.empty()) text += '.';
    append_key(text, part);
  }
  return text;
}

void start_section(std::string& out, std::string_view open, const std::vector<std::string>& path,
                   std::string_view close) {
  // A blank line separates sections, but none is put at the top of the output.
  if (!out.empty()) out += '\n';
  out += open;
  out += dotted(path);
  out += close;
  out += '\n';
}

// The table's members below `path`: plain keys, arrays of tables, sub-tables.
void append_table_body(std::string& out, const toml::table& table, std::vector<std::string>& path);

// Must sort members the same way as the first pass of append_table_body. An empty or mixed array
// counts as plain here, because it is written as a key with a value.
bool has_plain_keys(const toml::table& table) {
  return std::any_of(table.begin(), table.end(), [](auto&& member) {
    return !member.second.is_table() && !is_array_of_tables(member.second);
  });
}

// The order of the three passes matters: after a header, each key line belongs to that section, so
// this table's own plain keys must come before any child's header. Each push onto the path is
// matched by a pop, which leaves the path as the caller had it.
void append_table_body(std::string& out, const toml::table& table, std::vector<std::string>& path) {
  const std::vector<std::string> keys = sorted_keys(table);
  for (const std::string& key : keys) {
    const toml::node& node = *table.get(key);
    if (node.is_table() || is_array_of_tables(node)) continue;
    append_key(out, key);
    out += " = ";
    append_inline(out, node);
    out += '\n';
  }
  for (const std::string& key : keys) {
    const toml::node& node = *table.get(key);
    if (!is_array_of_tables(node)) continue;
    path.push_back(key);
    // Each element gets a header, even an empty table, so the count survives. Its sub-tables
    // follow at once, because a header such as [a.b] attaches to the latest [[a]].
    for (const toml::node& element : *node.as_array()) {
      start_section(out, "[[", path, "]]");
      append_table_body(out, *element.as_table(), path);
    }
    path.pop_back();
  }
  // With a = { b = { x = 1 } } only [a.b] is written, then x = 1.
  for (const std::string& key : keys) {
    const toml::table* sub = table.get(key)->as_table();
    if (sub == nullptr) continue;
    path.push_back(key);
    // A table of nothing but tables is implied by its children's headers; an empty one needs
    // its own header to exist at all.
    if (has_plain_keys(*sub) || sub->empty()) start_section(out, "[", path, "]");
    append_table_body(out, *sub, path);
    path.pop_back();
  }
}

}  // namespace

// An empty root gives an empty text. On failure the partly built text is dropped and only the
// message is returned.
Result<std::string> write_toml(const toml::table& root) {
  std::string out;
  std::vector<std::string> path;
  try {
    append_table_body(out, root, path);
  } catch (const InvalidText& invalid) {
    return make_error(invalid.what);
  }
  return out;
}

}  // namespace tolvane
