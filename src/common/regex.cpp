#include "common/regex.hpp"

#include <re2/re2.h>

#include "common/utf8.hpp"

namespace tolvane {
namespace {

// Class members of the Unicode-aware shorthands, written for use inside "[...]".
constexpr std::string_view kSpaceItems = "\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}";
constexpr std::string_view kWordItems =
    "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}";
constexpr std::string_view kDigitItem = "\\p{Nd}";
constexpr std::string_view kNonDigitItem = "\\P{Nd}";

std::size_t utf8_length_at(std::string_view text, std::size_t pos) {
  return decode_utf8_step(reinterpret_cast<const unsigned char*>(text.data()) + pos,
                          text.size() - pos)
      .length;
}

class Translator {
 public:
  explicit Translator(std::string_view pattern) : p_(pattern) {}

  Result<std::string> run() {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      Result<void> step;
      if (c == '\\') {
        step = escape_outside_class();
      } else if (c == '[') {
        step = character_class();
      } else if (c == '(') {
        step = group_opening();
      } else {
        out_.push_back(c);
        ++i_;
      }
      if (!step.ok()) return step.error();
    }
    return std::move(out_);
  }

 private:
  // Copies the backslash and the whole (possibly multi-byte) character after it.
  void copy_escape() {
    const std::size_t n = 1 + utf8_length_at(p_, i_ + 1);
    out_.append(p_.substr(i_, n));
    i_ += n;
  }

  // \Q...\E quotes everything up to \E (or the end): nothing inside is translated.
  void copy_quoted() {
    const std::size_t end = p_.find("\\E", i_ + 2);
    const std::size_t stop = end == std::string_view::npos ? p_.size() : end + 2;
    out_.append(p_.substr(i_, stop - i_));
    i_ = stop;
  }

  Result<void> escape_outside_class() {
    if (i_ + 1 >= p_.size()) {
      out_.push_back('\\');  // RE2 reports the trailing backslash
      ++i_;
      return {};
    }
    const char n = p_[i_ + 1];
    switch (n) {
      case 'd': out_.append(kDigitItem); break;
      case 'D': out_.append(kNonDigitItem); break;
      case 's': out_.append("[").append(kSpaceItems).append("]"); break;
      case 'S': out_.append("[^").append(kSpaceItems).append("]"); break;
      case 'w': out_.append("[").append(kWordItems).append("]"); break;
      case 'W': out_.append("[^").append(kWordItems).append("]"); break;
      case 'Q': copy_quoted(); return {};
      default:
        if (n >= '1' && n <= '9') return make_error("back-references are not supported");
        copy_escape();
        return {};
    }
    i_ += 2;
    return {};
  }

  Result<void> group_opening() {
    const std::string_view rest = p_.substr(i_);
    if (rest.starts_with("(?=") || rest.starts_with("(?!")) {
      return make_error("look-ahead is not supported");
    }
    if (rest.starts_with("(?<=") || rest.starts_with("(?<!")) {
      return make_error("look-behind is not supported");
    }
    if (rest.starts_with("(?<")) {  // named group in the short form this RE2 lacks
      out_.append("(?P<");
      i_ += 3;
      return {};
    }
    out_.push_back('(');
    ++i_;
    return {};
  }

  // Translates one "[...]". Members \S and \W cannot be written inside an RE2 class, so a
  // class holding them becomes an alternation of the plain class and the negated sets.
  Result<void> character_class() {
    const std::size_t open = i_;
    std::size_t j = i_ + 1;
    const bool negated = j < p_.size() && p_[j] == '^';
    if (negated) ++j;
    std::string items;
    std::vector<std::string_view> negated_sets;
    if (j < p_.size() && p_[j] == ']') {  // a leading "]" is a member
      items.push_back(']');
      ++j;
    }
    while (j < p_.size() && p_[j] != ']') {
      const char c = p_[j];
      if (c == '\\' && j + 1 < p_.size()) {
        const char n = p_[j + 1];
        if (n == 'd') {
          items.append(kDigitItem);
        } else if (n == 'D') {
          items.append(kNonDigitItem);
        } else if (n == 's') {
          items.append(kSpaceItems);
        } else if (n == 'w') {
          items.append(kWordItems);
        } else if (n == 'S' || n == 'W') {
          negated_sets.push_back(n == 'S' ? kSpaceItems : kWordItems);
        } else {
          const std::size_t len = 1 + utf8_length_at(p_, j + 1);
          items.append(p_.substr(j, len));
          j += len;
          continue;
        }
        j += 2;
      } else if (c == '[' && j + 1 < p_.size() && p_[j + 1] == ':') {
        const std::size_t close = p_.find(":]", j + 2);
        const std::size_t stop = close == std::string_view::npos ? j + 1 : close + 2;
        items.append(p_.substr(j, stop - j));
        j = stop;
      } else {
        items.push_back(c);
        ++j;
      }
    }
    if (j >= p_.size()) {
      out_.append(p_.substr(open));  // unterminated: RE2 reports the missing "]"
      i_ = p_.size();
      return {};
    }
    i_ = j + 1;
    if (negated_sets.empty()) {
      out_.append(negated ? "[^" : "[").append(items).append("]");
      return {};
    }
    if (negated) return make_error("\\S or \\W inside a negated character class is not supported");
    out_.append("(?:");
    bool first = true;
    if (!items.empty()) {
      out_.append("[").append(items).append("]");
      first = false;
    }
    for (std::string_view set : negated_sets) {
      if (!first) out_.push_back('|');
      first = false;
      out_.append("[^").append(set).append("]");
    }
    out_.push_back(')');
    return {};
  }

  std::string_view p_;
  std::size_t i_ = 0;
  std::string out_;
};

}  // namespace

Result<std::string> translate_regex(std::string_view pattern) { return Translator(pattern).run(); }

Result<Regex> compile_regex(std::string_view pattern, bool case_insensitive) {
  auto translated = translate_regex(pattern);
  if (!translated.ok()) return make_error("invalid regular expression: " + translated.error_message());
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_case_sensitive(!case_insensitive);
  auto program = std::make_shared<const re2::RE2>(*translated, options);
  if (!program->ok()) return make_error("invalid regular expression: " + program->error());
  Regex regex;
  regex.program_ = std::move(program);
  regex.pattern_ = std::string(pattern);
  return regex;
}

bool Regex::search(std::string_view text) const {
  if (!program_) return false;
  return program_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                         RE2::UNANCHORED, nullptr, 0);
}

std::optional<RegexMatch> Regex::find(std::string_view text, std::size_t start) const {
  if (!program_ || start > text.size()) return std::nullopt;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece found;
  if (!program_->Match(whole, start, text.size(), RE2::UNANCHORED, &found, 1)) {
    return std::nullopt;
  }
  const auto begin = static_cast<std::size_t>(found.data() - text.data());
  return RegexMatch{begin, begin + found.size()};
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> matches;
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= text.size()) {
    auto match = find(text, pos);
    if (!match) break;
    if (match->begin == match->end && last_end && match->begin == *last_end) {
      // An empty match touching the previous one: step over one character and look again.
      if (match->begin >= text.size()) break;
      pos = match->begin + utf8_length_at(text, match->begin);
      continue;
    }
    matches.push_back(*match);
    last_end = match->end;
    pos = match->end;
  }
  return matches;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  return replace_all_with(text, [&](std::string_view) { return std::string(replacement); });
}

std::string Regex::replace_all_with(
    std::string_view text, const std::function<std::string(std::string_view)>& replace) const {
  const std::vector<RegexMatch> matches = find_all(text);
  if (matches.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const RegexMatch& m : matches) {
    out.append(text.substr(copied, m.begin - copied));
    out.append(replace(text.substr(m.begin, m.end - m.begin)));
    copied = m.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tolvane
