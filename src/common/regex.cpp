#include "common/regex.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "common/utf8.hpp"

namespace tolvane {
namespace {

// Class members of the Unicode-aware shorthands, written for use inside "[...]".
constexpr std::string_view kSpaceItems = "\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}";
constexpr std::string_view kWordItems =
    "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}";
constexpr std::string_view kDigitItem = "\\p{Nd}";
constexpr std::string_view kNonDigitItem = "\\P{Nd}";

// What stands on one side of a word boundary in the pattern: a word character, a non-word
// character (or a line start or end), an edge of the pattern with nothing consumed there yet
// (or, after it, only ".*"), or something that may be either.
enum class Side { kWord, kNonWord, kEdge, kUnknown };

Side merge(Side a, Side b) { return a == b ? a : Side::kUnknown; }

// The capture groups that mark where a word boundary consumed a neighbouring character.
struct BoundaryMarks {
  std::vector<int> leading;   // the match really begins at this group
  std::vector<int> trailing;  // the match really ends at this group
};

std::size_t utf8_length_at(std::string_view text, std::size_t pos) {
  return decode_utf8_step(reinterpret_cast<const unsigned char*>(text.data()) + pos,
                          text.size() - pos)
      .length;
}

bool is_word_character(std::string_view character) {
  static const re2::RE2 word("[" + std::string(kWordItems) + "]");
  return RE2::FullMatch(re2::StringPiece(character.data(), character.size()), word);
}

Side side_of_literal(std::string_view character) {
  return is_word_character(character) ? Side::kWord : Side::kNonWord;
}

// Side of an escaped character (the letter after the backslash).
Side side_of_escape(char n) {
  if (n == 'w' || n == 'd') return Side::kWord;
  if (n == 's' || n == 'W' || n == 'n' || n == 't' || n == 'r' || n == 'f' || n == 'v' || n == 'A' ||
      n == 'z') {
    return Side::kNonWord;
  }
  const auto u = static_cast<unsigned char>(n);
  if (u < 0x80 && !std::isalnum(u) && n != '_') return Side::kNonWord;  // escaped punctuation
  return Side::kUnknown;
}

struct Translation {
  std::string pattern;
  BoundaryMarks marks;
};

// RE2's \b and \B see ASCII word characters only, so "time我" would hold a boundary. They are
// rewritten from their neighbours in the pattern: where both sides are known, the boundary is
// decided at once (nothing, or never); at an edge of the pattern it consumes the neighbouring
// character and marks the real match bound with an empty capture group, which `Regex::find`
// reads back, so that a replacement never eats the neighbour. Other places keep RE2's form.
class Translator {
 public:
  explicit Translator(std::string_view pattern) : p_(pattern) {}

  Result<Translation> run() {
    frames_.push_back({Side::kEdge, Side::kUnknown, false});
    while (i_ < p_.size()) {
      const char c = p_[i_];
      Result<void> step;
      if (c == '\\') {
        step = escape_outside_class();
      } else if (c == '[') {
        step = character_class();
        atom(Side::kUnknown);
      } else if (c == '(') {
        step = group_opening();
      } else {
        plain_character(c);
      }
      if (!step.ok()) return step.error();
    }
    return Translation{std::move(out_), std::move(marks_)};
  }

 private:
  struct Frame {
    Side entry;       // the side before the group
    Side tails;       // the merged sides at the end of its finished alternatives
    bool has_tails;
  };

  void atom(Side side) {
    before_atom_ = prev_;
    prev_ = side;
  }

  void plain_character(char c) {
    switch (c) {
      case '*':
      case '?':
        prev_ = merge(before_atom_, prev_);  // the atom may be absent
        break;
      case '{': {
        const std::size_t close = p_.find('}', i_);
        const std::string_view inside =
            close == std::string_view::npos ? std::string_view() : p_.substr(i_ + 1, close - i_ - 1);
        if (inside.empty() || inside.find_first_not_of("0123456789,") != std::string_view::npos) {
          atom(Side::kNonWord);  // a literal "{"
          break;
        }
        if (inside.front() == '0' || inside.front() == ',') prev_ = merge(before_atom_, prev_);
        out_.append(p_.substr(i_, close + 1 - i_));
        i_ = close + 1;
        return;
      }
      case '+':
      case '}':
        break;
      case '^':
        prev_ = Side::kNonWord;  // a line start has no word character before it
        break;
      case '|': {
        Frame& frame = frames_.back();
        frame.tails = frame.has_tails ? merge(frame.tails, prev_) : prev_;
        frame.has_tails = true;
        prev_ = frame.entry;
        break;
      }
      case ')':
        if (frames_.size() > 1) {
          Frame frame = frames_.back();
          frames_.pop_back();
          before_atom_ = frame.entry;
          prev_ = frame.has_tails ? merge(frame.tails, prev_) : prev_;
        }
        break;
      case '.':
      case '$':
        atom(Side::kUnknown);
        break;
      default: {
        const std::size_t n = utf8_length_at(p_, i_);
        atom(side_of_literal(p_.substr(i_, n)));
        out_.append(p_.substr(i_, n));
        i_ += n;
        return;
      }
    }
    out_.push_back(c);
    ++i_;
  }

  // What the pattern puts right after position j, for a boundary standing before it.
  Side next_side(std::size_t j) const {
    if (j >= p_.size()) return Side::kEdge;
    const char c = p_[j];
    if (c == '|') return frames_.size() == 1 ? Side::kEdge : Side::kUnknown;
    if (c == '.') return j + 1 < p_.size() && p_[j + 1] == '*' ? Side::kEdge : Side::kUnknown;
    if (c == '$') return Side::kNonWord;
    if (c == ')' || c == '(' || c == '[' || c == '^' || c == '*' || c == '+' || c == '?' || c == '{') {
      return Side::kUnknown;
    }
    Side side;
    std::size_t after;
    if (c == '\\') {
      if (j + 1 >= p_.size()) return Side::kUnknown;
      side = side_of_escape(p_[j + 1]);
      after = j + 2;
    } else {
      const std::size_t n = utf8_length_at(p_, j);
      side = side_of_literal(p_.substr(j, n));
      after = j + n;
    }
    if (after < p_.size() && (p_[after] == '*' || p_[after] == '?' || p_[after] == '{')) {
      return Side::kUnknown;  // the character may be absent
    }
    return side;
  }

  void leading_mark(std::string_view consume) {
    out_.append(consume).append("()");
    marks_.leading.push_back(++groups_);
  }

  void trailing_mark(std::string_view consume) {
    out_.append("()").append(consume);
    marks_.trailing.push_back(++groups_);
  }

  // \b (boundary) or \B (not one) between the previous atom and the next.
  void word_boundary(bool boundary) {
    const Side before = prev_;
    const Side after = next_side(i_ + 2);
    const std::string word = "[" + std::string(kWordItems) + "]";
    const std::string not_word = "(?:[^" + std::string(kWordItems) + "]";
    const bool known = (before == Side::kWord || before == Side::kNonWord) &&
                       (after == Side::kWord || after == Side::kNonWord);
    if (known) {
      const bool differ = before != after;
      if (differ != boundary) out_.append(kNever);
    } else if (after == Side::kEdge && (before == Side::kWord || before == Side::kNonWord)) {
      // The next character must be a word one exactly when the boundary needs it.
      const bool need_word = (before == Side::kNonWord) == boundary;
      trailing_mark(need_word ? word : not_word + "|\\z)");
    } else if (before == Side::kEdge && (after == Side::kWord || after == Side::kNonWord)) {
      const bool need_word = (after == Side::kNonWord) == boundary;
      leading_mark(need_word ? word : not_word + "|\\A)");
    } else {
      out_.append(boundary ? "\\b" : "\\B");
    }
    i_ += 2;
  }

  static constexpr std::string_view kNever = "[^\\x00-\\x{10FFFF}]";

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
      case 'b': word_boundary(true); return {};
      case 'B': word_boundary(false); return {};
      case 'Q': copy_quoted(); atom(Side::kUnknown); return {};
      case 'A': out_.append("\\A"); i_ += 2; prev_ = Side::kNonWord; return {};
      case 'x':
      case 'p':
      case 'P': {
        // \x{...}, \xHH, \p{...}, \pL: one atom, copied whole.
        std::size_t stop = i_ + 3;
        if (i_ + 2 < p_.size() && p_[i_ + 2] == '{') {
          const std::size_t close = p_.find('}', i_ + 2);
          stop = close == std::string_view::npos ? p_.size() : close + 1;
        } else if (n == 'x') {
          stop = i_ + 4;
        }
        stop = std::min(stop, p_.size());
        out_.append(p_.substr(i_, stop - i_));
        i_ = stop;
        atom(Side::kUnknown);
        return {};
      }
      default:
        if (n >= '1' && n <= '9') return make_error("back-references are not supported");
        atom(side_of_escape(n));
        copy_escape();
        return {};
    }
    atom(side_of_escape(n));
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
    if (rest.starts_with("(?<") || rest.starts_with("(?P<")) {
      // A named group ("(?<name>" is the short form this RE2 lacks); the opener is copied
      // whole so that the name does not count as pattern characters.
      const std::size_t close = rest.find('>');
      const std::size_t name_at = rest[2] == 'P' ? 4 : 3;
      const std::size_t stop = close == std::string_view::npos ? rest.size() : close + 1;
      out_.append("(?P<").append(rest.substr(name_at, stop - name_at));
      i_ += stop;
      ++groups_;
      frames_.push_back({prev_, Side::kUnknown, false});
      return {};
    }
    if (rest.starts_with("(?")) {
      // Flags "(?i)" change nothing around them; "(?:" and "(?i:" open a group.
      const std::size_t end = rest.find_first_of(":)", 2);
      const std::size_t stop = end == std::string_view::npos ? rest.size() : end + 1;
      out_.append(rest.substr(0, stop));
      i_ += stop;
      if (end != std::string_view::npos && rest[end] == ':') frames_.push_back({prev_, Side::kUnknown, false});
      return {};
    }
    ++groups_;
    frames_.push_back({prev_, Side::kUnknown, false});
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
  Side prev_ = Side::kEdge;         // the side before the current position
  Side before_atom_ = Side::kEdge;  // the side before the last atom, for quantifiers
  std::vector<Frame> frames_;       // open groups; the first stands for the whole pattern
  int groups_ = 0;                  // capture groups opened so far
  BoundaryMarks marks_;
};

}  // namespace

Result<std::string> translate_regex(std::string_view pattern) {
  auto translated = Translator(pattern).run();
  if (!translated.ok()) return translated.error();
  return std::move(translated->pattern);
}

Result<Regex> compile_regex(std::string_view pattern, bool case_insensitive) {
  auto translation = Translator(pattern).run();
  if (!translation.ok()) return make_error("invalid regular expression: " + translation.error_message());
  const std::string* translated = &translation->pattern;
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_case_sensitive(!case_insensitive);
  auto program = std::make_shared<const re2::RE2>(*translated, options);
  if (!program->ok()) return make_error("invalid regular expression: " + program->error());
  Regex regex;
  regex.program_ = std::move(program);
  regex.pattern_ = std::string(pattern);
  regex.leading_marks_ = std::move(translation->marks.leading);
  regex.trailing_marks_ = std::move(translation->marks.trailing);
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
  int groups = 0;
  for (int g : leading_marks_) groups = std::max(groups, g);
  for (int g : trailing_marks_) groups = std::max(groups, g);
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups) + 1);
  if (!program_->Match(whole, start, text.size(), RE2::UNANCHORED, found.data(), groups + 1)) {
    return std::nullopt;
  }
  auto offset = [&](const re2::StringPiece& piece) { return static_cast<std::size_t>(piece.data() - text.data()); };
  RegexMatch match{offset(found[0]), offset(found[0]) + found[0].size()};
  // A boundary at an edge of the pattern consumed one neighbouring character; its mark says
  // where the match really begins or ends.
  for (int g : leading_marks_) {
    const re2::StringPiece& mark = found[static_cast<std::size_t>(g)];
    if (mark.data() == nullptr || match.begin >= text.size()) continue;
    if (offset(mark) == match.begin + utf8_length_at(text, match.begin)) {
      match.begin = offset(mark);
      break;
    }
  }
  for (int g : trailing_marks_) {
    const re2::StringPiece& mark = found[static_cast<std::size_t>(g)];
    if (mark.data() == nullptr || offset(mark) >= match.end) continue;
    if (offset(mark) + utf8_length_at(text, offset(mark)) == match.end) {
      match.end = offset(mark);
      break;
    }
  }
  return match;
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
