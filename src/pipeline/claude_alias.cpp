/*
 * Chooses the model name an Anthropic client sees: a name that starts like a Claude one and holds
 * no other vendor's fragment is kept, any other gives way to an alias hashed from it. The alias
 * has to pass the same vendor check, so the fragment tables also influence which hash is accepted.
 */
#include "pipeline/claude_alias.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

#include "common/unicode.hpp"

namespace tolvane {

namespace {

constexpr std::array<std::string_view, 49> kVendorFragments = {
    "ark-code", "astron",  "command-r", "deepseek", "doubao",      "gemini",   "gemma",
    "glm",      "gpt",     "grok",      "hermes",   "hy3",         "kimi",     "lfm",
    "llama",    "longcat", "mimo",      "minimax",  "mistral",     "mixtral",  "moonshot",
    "nemotron", "openai",  "phi-",      "qianfan",  "qwen",        "tc-code",  "stepfun",
    "step-3",   "seed-",   "bytedance", "hunyuan",  "granite",     "amazon.nova", "nova-",
    "devstral", "ministral", "ernie",   "codex",    "arcee",       "trinity",  "abab",
    "jamba",    "arctic",  "solar",     "mercury",  "zamba",       "kat-coder", "dpsk"};

// These turn up inside ordinary words, as "ling" does in "sibling", so they count only at the
// start of a word.
constexpr std::array<std::string_view, 5> kWordStartFragments = {"ling", "unic", "ds-", "m2.", "k2."};

bool is_word_boundary_byte(char c) {
  return c == ' ' || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}

// Later occurrences are tried too: in "sibling-ling" the first follows a "b" and fails, the second
// follows a hyphen and matches.
bool occurs_at_word_start(std::string_view s, std::string_view fragment) {
  for (std::size_t pos = s.find(fragment); pos != std::string_view::npos; pos = s.find(fragment, pos + 1)) {
    if (pos == 0 || is_word_boundary_byte(s[pos - 1])) return true;
  }
  return false;
}

std::string lower_trimmed(std::string_view name) { return to_lower_full(trim(name)); }

}  // namespace

bool contains_phi_version(std::string_view text) {
  // Adding to i instead of subtracting from size() keeps texts shorter than four bytes from
  // wrapping around.
  for (std::size_t i = 0; i + 3 < text.size(); ++i) {
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    if (lower(text[i]) == 'p' && lower(text[i + 1]) == 'h' && lower(text[i + 2]) == 'i' &&
        text[i + 3] >= '0' && text[i + 3] <= '9') {
      return true;
    }
  }
  return false;
}

bool is_foreign_vendor_model(std::string_view name) {
  const std::string s = lower_trimmed(name);
  if (s.empty()) return false;
  for (std::string_view fragment : kWordStartFragments) {
    if (occurs_at_word_start(s, fragment)) return true;
  }
  for (std::string_view fragment : kVendorFragments) {
    if (s.find(fragment) != std::string::npos) return true;
  }
  // The table's "phi-" needs the hyphen; this catches "phi3".
  return contains_phi_version(s);
}

std::string hashed_claude_alias(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The unsigned byte matters: a sign-extended one would give non-ASCII names another hash.
  for (unsigned char byte : trim(name)) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  // The first round has salt 0 and uses the plain hash. Hexadecimal digits can spell a table
  // fragment, as in "12abab0034", and then the next salt gives other digits, the same ones on each
  // call.
  for (std::uint64_t salt = 0;; salt += 0x9E3779B97F4A7C15ULL) {
    const std::uint64_t v = (hash ^ salt) & 0xFFFFFFFFFFULL;
    // Forty bits make exactly ten digits, padded with zeros, and the eleventh byte holds the
    // terminator.
    char digits[11];
    std::snprintf(digits, sizeof digits, "%010llx", static_cast<unsigned long long>(v));
    std::string alias = "claude-vq-" + std::string(digits);
    if (!is_foreign_vendor_model(alias)) return alias;
  }
}

// "claude-gpt-x" starts like Claude but holds "gpt", so it is hashed. Lower case serves the checks
// only; a kept name retains its capitals.
std::string claude_alias_for(std::string_view name) {
  const std::string_view trimmed = trim(name);
  const std::string lower = to_lower_full(trimmed);
  const bool claude_like = lower.starts_with("claude") || lower.starts_with("anthropic");
  if (claude_like && !is_foreign_vendor_model(lower)) return std::string(trimmed);
  return hashed_claude_alias(name);
}

}  // namespace tolvane
