#include "common/json_writer.hpp"

#include "common/json_members.hpp"
#include "common/json_size.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/utf8.hpp"

namespace tolvane {
namespace {

// Per byte: 0 copied as is, 1 needs an escape, 2 starts (or continues) a non-ASCII sequence.
constexpr std::array<std::uint8_t, 256> make_byte_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 0x20; ++b) classes[b] = 1;
  classes['"'] = 1;
  classes['\\'] = 1;
  for (int b = 0x80; b < 0x100; ++b) classes[b] = 2;
  return classes;
}
constexpr std::array<std::uint8_t, 256> kByteClasses = make_byte_classes();

// Advances over bytes that are plain ASCII needing no escape, eight at a time.
std::size_t skip_plain_ascii(const unsigned char* bytes, std::size_t i, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (i + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    // A byte is special when its high bit is set, it is below 0x20, or it is '"' or '\\'.
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word;
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    const std::uint64_t is_quote = (quote - kOnes) & ~quote;
    const std::uint64_t is_backslash = (backslash - kOnes) & ~backslash;
    if (((below_space | is_quote | is_backslash) & kHigh) != 0 || (word & kHigh) != 0) break;
    i += 8;
  }
  return i;
}

void append_escape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(escaped, 6);
    }
  }
}

template <class Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

template <bool kPretty>
class Writer {
 public:
  explicit Writer(std::string& out, bool in_order = false, std::string_view skipped = {})
      : out_(out), in_order_(in_order), skipped_(skipped) {}

  void write(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::object: write_object(value, depth); return;
      case Json::value_t::array: write_array(value, depth); return;
      case Json::value_t::string:
        append_json_string(out_, value.get_ref<const std::string&>());
        return;
      case Json::value_t::boolean:
        if (value.get<bool>()) {
          out_.append("true", 4);
        } else {
          out_.append("false", 5);
        }
        return;
      case Json::value_t::number_integer:
        append_integer(out_, value.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        append_integer(out_, value.get<std::uint64_t>());
        return;
      case Json::value_t::number_float: append_json_double(out_, value.get<double>()); return;
      case Json::value_t::binary: write_binary(value.get_binary(), depth); return;
      case Json::value_t::null:
      case Json::value_t::discarded: out_.append("null", 4); return;
    }
  }

 private:
  void newline_indent(int depth) {
    if constexpr (kPretty) {
      out_.push_back('\n');
      out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }
  }

  void write_object(const Json& value, int depth) {
    const auto& object = value.get_ref<const Json::object_t&>();
    if (object.empty()) {
      out_.append("{}", 2);
      return;
    }
    out_.push_back('{');
    bool first = true;
    const auto write_member = [&](const std::string& key, const Json& member) {
      if (!skipped_.empty() && key == skipped_) return;
      if (!first) out_.push_back(',');
      first = false;
      newline_indent(depth + 1);
      append_json_string(out_, key);
      if constexpr (kPretty) {
        out_.append(": ", 2);
      } else {
        out_.push_back(':');
      }
      write(member, depth + 1);
    };
    if (in_order_ || object.size() == 1) {
      for (const auto& [key, member] : object) write_member(key, member);
    } else {
      std::vector<const Json::object_t::value_type*> sorted;
      sorted.reserve(object.size());
      for (const auto& entry : object) sorted.push_back(&entry);
      std::sort(sorted.begin(), sorted.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* entry : sorted) write_member(entry->first, entry->second);
    }
    newline_indent(depth);
    out_.push_back('}');
  }

  void write_array(const Json& value, int depth) {
    const auto& array = value.get_ref<const Json::array_t&>();
    if (array.empty()) {
      out_.append("[]", 2);
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& element : array) {
      if (!first) out_.push_back(',');
      first = false;
      newline_indent(depth + 1);
      write(element, depth + 1);
    }
    newline_indent(depth);
    out_.push_back(']');
  }

  // Binary values never come from parsing; written the way nlohmann prints them so that
  // nothing is lost if one is ever built in code.
  void write_binary(const Json::binary_t& binary, int depth) {
    Json as_object = Json::object();
    Json bytes = Json::array();
    for (const auto byte : binary) bytes.push_back(static_cast<std::uint64_t>(byte));
    as_object["bytes"] = std::move(bytes);
    as_object["subtype"] = binary.has_subtype() ? Json(binary.subtype()) : Json(nullptr);
    write(as_object, depth);
  }

  std::string& out_;
  bool in_order_ = false;
  std::string_view skipped_;  // a member name left out everywhere; empty: none
};

// An upper-bound guess of the compact text's size, so that the output is allocated once
// instead of growing (and being copied) a dozen times for a 2 MB body.
std::size_t estimate_size(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::size_t size = 2;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        size += key.size() + 4 + estimate_size(member);
      }
      return size;
    }
    case Json::value_t::array: {
      std::size_t size = 2;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        size += 1 + estimate_size(element);
      }
      return size;
    }
    case Json::value_t::string: {
      // Escapes are rare in bulk text; a few percent covers the usual line breaks and quotes.
      const std::size_t n = value.get_ref<const std::string&>().size();
      return n + n / 32 + 2;
    }
    default: return 24;
  }
}

// Walks the text once and reports whether arrays and objects nest deeper than the limit.
bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out.push_back('"');
  // Runs of bytes that need nothing (plain ASCII and well-formed UTF-8) are copied in one
  // append; only escapes and ill-formed bytes break a run.
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < size) {
    i = skip_plain_ascii(bytes, i, size);
    if (i >= size) break;
    const std::uint8_t cls = kByteClasses[bytes[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const Utf8Step step = decode_utf8_step(bytes + i, size - i);
      if (step.ok) {
        i += step.length;
        continue;
      }
      out.append(text.data() + run_start, i - run_start);
      out.append(kReplacementUtf8, 3);
      i += step.length;
    } else {
      out.append(text.data() + run_start, i - run_start);
      append_escape(out, bytes[i]);
      ++i;
    }
    run_start = i;
  }
  out.append(text.data() + run_start, size - run_start);
  out.push_back('"');
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
  char sci[40];
  const auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int length = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), result.ptr, exponent);

  // value = digits × 10^k, and 10^(kk-1) <= |value| < 10^kk.
  const int k = exponent - (length - 1);
  const int kk = exponent + 1;
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out.push_back('e');
    append_integer(out, kk - 1);
  }
}

void append_json(std::string& out, const Json& value) { Writer<false>(out).write(value, 0); }

void append_json_without(std::string& out, const Json& value, std::string_view skipped) {
  Writer<false>(out, false, skipped).write(value, 0);
}

std::string write_json(const Json& value) {
  std::string out;
  out.reserve(estimate_size(value));
  append_json(out, value);
  return out;
}

std::string write_json_in_order(const Json& value) {
  std::string out;
  out.reserve(estimate_size(value));
  Writer<false>(out, true).write(value, 0);
  return out;
}

namespace {

std::size_t json_string_size(std::string_view text) {
  // A plain byte loop: the texts measured are short, and skip_plain_ascii stays with its one
  // caller, where it is inlined into the writer's string loop.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return kByteClasses[static_cast<unsigned char>(c)] == 0;
  });
  if (plain) return text.size() + 2;
  // Escapes and UTF-8 checks are the writer's own business: measured by writing.
  std::string written;
  append_json_string(written, text);
  return written.size();
}

template <class Int>
std::size_t integer_size(Int value) {
  char buf[24];
  return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf);
}

}  // namespace

std::size_t compact_json_size(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      const auto& object = value.get_ref<const Json::object_t&>();
      std::size_t size = 2 + (object.empty() ? 0 : object.size() - 1);  // braces and commas
      for (const auto& [key, member] : object) {
        size += json_string_size(key) + 1 + compact_json_size(member);
      }
      return size;
    }
    case Json::value_t::array: {
      const auto& array = value.get_ref<const Json::array_t&>();
      std::size_t size = 2 + (array.empty() ? 0 : array.size() - 1);
      for (const auto& element : array) size += compact_json_size(element);
      return size;
    }
    case Json::value_t::string:
      return json_string_size(value.get_ref<const std::string&>());
    case Json::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case Json::value_t::number_integer: return integer_size(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return integer_size(value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      std::string written;
      append_json_double(written, value.get<double>());
      return written.size();
    }
    case Json::value_t::binary: return write_json_in_order(value).size();
    case Json::value_t::null:
    case Json::value_t::discarded: return 4;
  }
  return write_json_in_order(value).size();
}

std::string write_json_pretty(const Json& value) {
  std::string out;
  out.reserve(estimate_size(value) + 1024);
  Writer<true>(out).write(value, 0);
  return out;
}

Result<Json> parse_json(std::string_view text) {
  // Our reader builds the usual text in one pass; the library's parser (after the depth
  // check) decides the rest and words the errors.
  if (Json value; read_json_text(text, value)) return value;
  if (nests_too_deep(text)) {
    return make_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace tolvane
