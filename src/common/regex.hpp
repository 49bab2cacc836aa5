#pragma once
// Regular expressions of the gateway's dialect (Perl style, Unicode-aware classes, inline
// flags, non-capturing and named groups) on RE2, a linear-time engine: patterns from the
// configuration can never hang a worker.
//
// Dialect notes, as translated for RE2:
// - \d, \s, \w and their negations are Unicode-aware, outside and inside character classes:
//   \d = \p{Nd}; \s = White_Space; \w = letters, marks, Nd, Nl, Pc and the joiners.
// - \b and \B are Unicode-aware (word characters as \w): where the pattern's neighbours decide
//   them they are resolved when translating; at an edge of the pattern they consume the
//   neighbouring character in RE2 and `find` reports the match without it; elsewhere (between
//   two parts that may be either) they stay RE2's ASCII-only ones.
// - Look-around and back-references are refused with an error (RE2 cannot run them), as is
//   \S or \W inside a negated class.
// - A match is the leftmost-first one; texts are UTF-8.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace re2 {
class RE2;
}

namespace tolvane {

struct RegexMatch {
  std::size_t begin = 0;  // byte offsets into the searched text
  std::size_t end = 0;
};

// A compiled pattern. Copies share one compiled program; every method is const and safe to
// call from several threads at once.
class Regex {
 public:
  // Matches nothing; stands in for "no pattern" in records built before compilation.
  Regex() = default;

  // True when a match exists anywhere in the text.
  bool search(std::string_view text) const;

  // The first match that starts at or after `start` (context before `start` still counts for
  // ^ and \b).
  std::optional<RegexMatch> find(std::string_view text, std::size_t start = 0) const;

  // Every non-overlapping match from left to right. An empty match right where the previous
  // match ended is skipped, and the search then moves on by one character.
  std::vector<RegexMatch> find_all(std::string_view text) const;

  // Every match replaced by `replacement`, taken literally ("$1" is not expanded).
  std::string replace_all(std::string_view text, std::string_view replacement) const;

  // Every match replaced by what `replace` returns for it (it gets the matched text).
  std::string replace_all_with(std::string_view text,
                               const std::function<std::string(std::string_view)>& replace) const;

  // The pattern as written, before translation.
  const std::string& pattern() const { return pattern_; }

 private:
  friend Result<Regex> compile_regex(std::string_view pattern, bool case_insensitive);

  std::shared_ptr<const re2::RE2> program_;
  std::string pattern_;
  // Capture groups that mark the real bounds where a word boundary consumed a neighbour.
  std::vector<int> leading_marks_;
  std::vector<int> trailing_marks_;
};

// Compiles a pattern of the dialect; `case_insensitive` is the same as a leading "(?i)".
// Fails with a message naming the problem; never logs.
Result<Regex> compile_regex(std::string_view pattern, bool case_insensitive);

// The RE2 form of a dialect pattern (exposed for tests and diagnostics).
Result<std::string> translate_regex(std::string_view pattern);

}  // namespace tolvane
