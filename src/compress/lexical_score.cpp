/*
 * Rates how well a chunk matches a task by counting how many of the task's keywords occur in it.
 * The task is lower-cased and cut into words, each word is turned into zero or more keywords by
 * collect_keyword, and the sorted, distinct result is searched for in the lower-cased chunk. Both
 * sides must go through the same lower-casing, since the search compares bytes.
 */
#include "compress/lexical_score.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace tolvane {

namespace {

constexpr std::size_t kMaxKeywords = 32;

constexpr std::array<std::string_view, 87> kStopWords = {
    "the", "and", "for", "with", "that", "this", "these", "those", "from", "have", "has", "had", "was",
    "were", "are", "you", "your", "can", "how", "why", "what", "when", "where", "which", "will", "would",
    "should", "could", "not", "but", "into", "its", "there", "here", "then", "than", "also", "them", "they",
    "all", "any", "some", "more", "most", "very", "about", "like", "just", "please", "help", "explain", "tell",
    "give", "show", "make", "need", "want", "does", "did", "doing", "been", "being", "only", "other", "such",
    "same", "如果", "然后", "这个", "那个", "我们", "一个", "什么", "怎么", "为什么", "以及", "并且", "现在",
    "可以", "需要", "进行", "帮我", "一下", "的话", "就是", "还是", "已经"};

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

// Path and identifier punctuation counts as part of a word, so "src/main.cpp" stays whole. Outside
// ASCII, letters and numbers count, so a run of Chinese text without punctuation forms one long
// word.
bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
  }
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The characters of a text, each as its UTF-8 bytes.
std::vector<std::string_view> characters_of(std::string_view text) {
  std::vector<std::string_view> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t step = decode_utf8_step(p + at, text.size() - at).length;
    out.push_back(text.substr(at, step));
    at += step;
  }
  return out;
}

// One character in this range is enough to send the whole word down the CJK branch, even if the
// rest is Latin. Kana and Hangul lie outside the range and are treated like other words.
bool holds_cjk(std::string_view word) {
  const auto* p = reinterpret_cast<const unsigned char*>(word.data());
  for (std::size_t at = 0; at < word.size();) {
    const Utf8Step step = decode_utf8_step(p + at, word.size() - at);
    if (step.ok && step.code_point >= 0x3400 && step.code_point <= 0x9FFF) return true;
    at += step.length;
  }
  return false;
}

}  // namespace

void collect_keyword(std::vector<std::string>& keywords, std::string& building) {
  std::string_view word = building;
  auto edge = [](char c) { return c == '-' || c == '.' || c == '/'; };
  while (!word.empty() && edge(word.front())) word.remove_prefix(1);
  while (!word.empty() && edge(word.back())) word.remove_suffix(1);
  // Copied before the clear below, because the view points into the buffer being cleared.
  const std::string trimmed(word);
  building.clear();
  if (trimmed.empty()) return;
  if (holds_cjk(trimmed)) {
    const std::vector<std::string_view> chars = characters_of(trimmed);
    if (chars.size() < 2) return;
    if (chars.size() <= 4) {
      if (!is_stop_word(trimmed)) keywords.push_back(trimmed);
      return;
    }
    // Overlapping pairs stand in for word segmentation: a word ABCDE gives AB, BC, CD and DE,
    // minus any pair that is a stop word.
    for (std::size_t i = 0; i + 1 < chars.size(); ++i) {
      std::string pair = std::string(chars[i]) + std::string(chars[i + 1]);
      if (!is_stop_word(pair)) keywords.push_back(std::move(pair));
    }
    return;
  }
  // The stop-word test needs the whole word, so it runs before the cut. "compression" is stored as
  // "compr", which also finds "compressed".
  if (char_count(trimmed) < 4 || is_stop_word(trimmed)) return;
  keywords.push_back(truncate_chars(trimmed, 5));
}

std::vector<std::string> task_keywords(std::string_view task) {
  const std::string lower = to_lower_full(task);
  std::vector<std::string> keywords;
  std::string word;
  const auto* p = reinterpret_cast<const unsigned char*>(lower.data());
  for (std::size_t at = 0; at < lower.size();) {
    const Utf8Step step = decode_utf8_step(p + at, lower.size() - at);
    if (step.ok && is_word_char(step.code_point)) {
      word.append(lower, at, step.length);
    } else {
      collect_keyword(keywords, word);
    }
    at += step.length;
  }
  // A word that runs to the end of the text has no separator after it, so it is collected here.
  collect_keyword(keywords, word);
  // Sorting puts equal keywords side by side, as std::unique needs. The limit then keeps the first
  // 32 in byte order, not the first in the task.
  std::sort(keywords.begin(), keywords.end());
  keywords.erase(std::unique(keywords.begin(), keywords.end()), keywords.end());
  if (keywords.size() > kMaxKeywords) keywords.resize(kMaxKeywords);
  return keywords;
}

float lexical_overlap_score(std::string_view task, std::string_view chunk) {
  const std::vector<std::string> keywords = task_keywords(task);
  if (keywords.empty()) return 4.0f;
  const std::string lower = to_lower_full(chunk);
  std::size_t found = 0;
  for (const std::string& keyword : keywords) {
    // A plain substring match, so a keyword may hit inside a longer word; repeated hits count
    // once.
    if (lower.find(keyword) != std::string::npos) ++found;
  }
  // With 4 keywords of which 3 are found, the score is 9 × 3 / 4 = 6.75.
  const float score = 9.0f * static_cast<float>(found) / static_cast<float>(keywords.size());
  return std::min(score, 9.0f);
}

}  // namespace tolvane
