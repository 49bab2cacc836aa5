#include "common/json_members.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <system_error>
#include <string>

#include "common/json_writer.hpp"
#include "common/utf8.hpp"

namespace tolvane {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes a string may hold as they are, with nothing to check or decode.
constexpr auto kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// A checking reader of one JSON text with the parser's rules: RFC 8259 without extensions,
// strings of well-formed UTF-8 with paired surrogate escapes, numbers that stay finite as
// doubles, nesting at most kMaxJsonDepth, an optional UTF-8 byte order mark first.
class Checker {
 public:
  explicit Checker(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  std::string_view text_between(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(p_) + from, to - from};
  }

  bool skip_bom() {
    if (n_ > 0 && p_[0] == 0xEF) {
      if (n_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
      i_ = 3;
    }
    return true;
  }

  // Moves over string bytes that need no look: printable ASCII other than '"' and '\\',
  // eight at a time while whole words of them follow.
  void skip_plain() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (n_ - i_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_ + i_, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t backslash = w ^ (kOnes * '\\');
      const std::uint64_t special = (w & kHigh) | ((quote - kOnes) & ~quote & kHigh) |
                                    ((backslash - kOnes) & ~backslash & kHigh) |
                                    ((w - kOnes * 0x20) & ~w & kHigh);
      if (special != 0) break;
      i_ += 8;
    }
    while (i_ < n_ && kPlainStringByte[p_[i_]]) ++i_;
  }

  void skip_space() {
    if (i_ < n_ && p_[i_] > ' ') return;  // the usual case: nothing to skip
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\t' || p_[i_] == '\n' || p_[i_] == '\r')) ++i_;
  }

  bool at(unsigned char c) const { return i_ < n_ && p_[i_] == c; }
  bool at_end() const { return i_ == n_; }
  std::size_t position() const { return i_; }
  void advance() { ++i_; }

  // A string at the reader. When `name` is given it is pointed at the decoded text: at the
  // string's own bytes when it has no escapes (the usual key), else at `decoded`.
  bool string(std::string_view* name = nullptr, std::string* decoded = nullptr) {
    ++i_;  // the opening quote
    const std::size_t start = i_;
    bool escaped = false;
    std::size_t run = i_;
    for (;;) {
      skip_plain();
      if (i_ >= n_) return false;
      const unsigned char c = p_[i_];
      if (c == '"') {
        if (name != nullptr) {
          if (escaped) {
            decoded->append(reinterpret_cast<const char*>(p_) + run, i_ - run);
            *name = *decoded;
          } else {
            *name = text_between(start, i_);
          }
        }
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        std::string* out = nullptr;
        if (name != nullptr) {
          if (!escaped) decoded->clear();
          decoded->append(reinterpret_cast<const char*>(p_) + run, i_ - run);
          out = decoded;
        }
        escaped = true;
        if (!escape(out)) return false;
        run = i_;
        continue;
      }
      if (c >= 0x80) {
        const Utf8Step step = decode_utf8_step(p_ + i_, n_ - i_);
        if (!step.ok) return false;
        i_ += step.length;
        continue;
      }
    }
  }

  bool value(int depth) {
    if (i_ >= n_) return false;
    switch (p_[i_]) {
      case '{': return object(depth + 1, nullptr);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  // An object at the reader, each member handed to `member` when given.
  bool object(int depth, const MemberVisitor* member) {
    if (depth > kMaxJsonDepth) return false;
    ++i_;
    skip_space();
    if (at('}')) {
      ++i_;
      return true;
    }
    std::string decoded;  // a name written with escapes
    std::string_view name;
    for (;;) {
      if (!at('"')) return false;
      if (!string(member != nullptr ? &name : nullptr, &decoded)) return false;
      skip_space();
      if (!at(':')) return false;
      ++i_;
      skip_space();
      const std::size_t start = i_;
      if (!value(depth)) return false;
      if (member != nullptr) (*member)(name, text_between(start, i_));
      if (const auto more = after_element('}'); more != kMore) return more == kClosed;
    }
  }

 protected:
  unsigned char current() const { return p_[i_]; }

  bool array(int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++i_;
    skip_space();
    if (at(']')) {
      ++i_;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      if (const auto more = after_element(']'); more != kMore) return more == kClosed;
    }
  }

  // After a member or an element: a comma (another one follows), the closing bracket, or
  // anything else, which is malformed.
  enum AfterElement { kMore, kClosed, kMalformed };
  AfterElement after_element(char close) {
    skip_space();
    if (at(',')) {
      ++i_;
      skip_space();
      return kMore;
    }
    if (!at(close)) return kMalformed;
    ++i_;
    return kClosed;
  }

  bool word(std::string_view expected) {
    if (n_ - i_ < expected.size() ||
        text_between(i_, i_ + expected.size()) != expected) {
      return false;
    }
    i_ += expected.size();
    return true;
  }

  int hex4() {
    if (n_ - i_ < 4) return -1;
    int cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(p_[i_ + k]);
      if (digit < 0) return -1;
      cp = cp * 16 + digit;
    }
    i_ += 4;
    return cp;
  }

  bool escape(std::string* decoded) {
    ++i_;  // the backslash
    if (i_ >= n_) return false;
    const unsigned char e = p_[i_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        int cp = hex4();
        if (cp < 0) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate stands only with the low one escaped right after it.
          if (n_ - i_ < 2 || p_[i_] != '\\' || p_[i_ + 1] != 'u') return false;
          i_ += 2;
          const int low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        if (decoded != nullptr) append_utf8(*decoded, static_cast<char32_t>(cp));
        return true;
      }
      default: return false;
    }
    if (decoded != nullptr) decoded->push_back(plain);
    return true;
  }

  // `plain_integer`, when given, is told whether the number has neither fraction nor exponent.
  bool number(bool* plain_integer = nullptr) {
    const std::size_t start = i_;
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (i_ < n_ && is_digit(p_[i_]) ) {
      while (i_ < n_ && is_digit(p_[i_])) ++i_;
    } else {
      return false;
    }
    const std::size_t integer_digits = i_ - start - (p_[start] == '-' ? 1 : 0);
    bool fraction_or_exponent = false;
    if (at('.')) {
      ++i_;
      if (!(i_ < n_ && is_digit(p_[i_]))) return false;
      while (i_ < n_ && is_digit(p_[i_])) ++i_;
      fraction_or_exponent = true;
    }
    std::size_t exponent_at = 0;
    if (at('e') || at('E')) {
      ++i_;
      exponent_at = i_;
      if (at('+') || at('-')) ++i_;
      if (!(i_ < n_ && is_digit(p_[i_]))) return false;
      while (i_ < n_ && is_digit(p_[i_])) ++i_;
      fraction_or_exponent = true;
    }
    if (plain_integer != nullptr) *plain_integer = !fraction_or_exponent;
    // Integers of up to 19 digits always fit; longer ones and all others are read as
    // doubles, and one that does not stay finite is refused, as the parser refuses it.
    if (!fraction_or_exponent && integer_digits <= 19) return true;
    double value = 0;
    const char* first = reinterpret_cast<const char*>(p_) + start;
    const auto result = std::from_chars(first, reinterpret_cast<const char*>(p_) + i_, value);
    if (result.ec == std::errc()) return true;
    // Out of range: too large (refused) or so small it reads as zero (accepted).
    return !grows_too_large(start, exponent_at);
  }

  // Whether an out-of-range number's magnitude is above 1 (its decimal exponent plus the
  // digits before its point is positive) rather than below.
  bool grows_too_large(std::size_t start, std::size_t exponent_at) const {
    std::size_t k = start + (p_[start] == '-' ? 1 : 0);
    long long order = 0;
    bool seen_nonzero = false;
    for (; k < n_ && is_digit(p_[k]); ++k) {
      if (p_[k] != '0') seen_nonzero = true;
      if (seen_nonzero) ++order;
    }
    if (!seen_nonzero && k < n_ && p_[k] == '.') {
      for (++k; k < n_ && p_[k] == '0'; ++k) --order;
    }
    if (exponent_at != 0) {
      std::size_t e = exponent_at;
      const bool negative = p_[e] == '-';
      if (p_[e] == '+' || p_[e] == '-') ++e;
      long long exponent = 0;
      for (; e < n_ && is_digit(p_[e]); ++e) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (p_[e] - '0');
      }
      order += negative ? -exponent : exponent;
    }
    return order > 0;
  }

  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
};

// Builds the value of a JSON text as the parser builds it, on the checker's rules. Declines
// (false) on any text it does not accept and on numbers it cannot read exactly as the
// parser does; parse_json then asks the parser, which also gives the error's words.
class Builder : public Checker {
 public:
  using Checker::Checker;

  bool document(Json& out) {
    if (!skip_bom()) return false;
    skip_space();
    if (!build(out, 0)) return false;
    skip_space();
    return at_end();
  }

 private:
  bool build(Json& out, int depth) {
    if (at_end()) return false;
    switch (current()) {
      case '{': return build_object(out, depth + 1);
      case '[': return build_array(out, depth + 1);
      case '"': {
        std::string_view text;
        if (!string(&text, &decoded_)) return false;
        out = Json(std::string(text));
        return true;
      }
      case 't':
        if (!word("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!word("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!word("null")) return false;
        out = nullptr;
        return true;
      default: return build_number(out);
    }
  }

  bool build_object(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    out = Json::object();
    auto& members = *out.get_ptr<Json::object_t*>();
    advance();
    skip_space();
    if (at('}')) {
      advance();
      return true;
    }
    std::string name;
    for (;;) {
      if (!at('"')) return false;
      std::string_view text;
      if (!string(&text, &decoded_)) return false;
      name.assign(text);
      skip_space();
      if (!at(':')) return false;
      advance();
      skip_space();
      // A name given twice keeps its first place and takes the later value, as the parser's.
      if (!build(members[name], depth)) return false;
      if (const auto more = after_element('}'); more != kMore) return more == kClosed;
    }
  }

  bool build_array(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    out = Json::array();
    auto& elements = *out.get_ptr<Json::array_t*>();
    advance();
    skip_space();
    if (at(']')) {
      advance();
      return true;
    }
    for (;;) {
      elements.emplace_back();
      if (!build(elements.back(), depth)) return false;
      if (const auto more = after_element(']'); more != kMore) return more == kClosed;
    }
  }

  // The parser's types: an integer without a sign is unsigned, with one signed, and one out
  // of its type's range, a fraction or an exponent make a double.
  bool build_number(Json& out) {
    const std::size_t start = position();
    bool plain_integer = false;
    if (!number(&plain_integer)) return false;
    const std::string_view text = text_between(start, position());
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (plain_integer) {
      if (text.front() == '-') {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          out = value;
          return true;
        }
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          out = value;
          return true;
        }
      }
    }
    double value = 0;
    const auto read = std::from_chars(first, last, value);
    if (read.ec != std::errc() || read.ptr != last) return false;
    out = value;
    return true;
  }

  std::string decoded_;
};

}  // namespace

bool read_json_text(std::string_view text, Json& out) {
  Builder builder(text);
  return builder.document(out);
}

bool for_each_json_member(std::string_view text, MemberVisitor member) {
  Checker checker(text);
  if (!checker.skip_bom()) return false;
  checker.skip_space();
  if (!checker.at('{')) {
    return false;
  }
  if (!checker.object(1, &member)) return false;
  checker.skip_space();
  return checker.at_end();
}

}  // namespace tolvane
