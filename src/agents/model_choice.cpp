/*
 * Rates model names by their text alone: a skip word rules a name out, a known prefix gives the
 * base score, and size words lower it. The chooser turns to these scores only when the configured
 * default is not in the list, and a non-empty list yields its first entry even when each name is
 * ruled out.
 */
#include "agents/model_choice.hpp"

#include <array>
#include <utility>

#include "common/unicode.hpp"

namespace tolvane {
namespace {

// Image, video, speech, audio, embedding and reranking models cannot drive a coding agent.
constexpr std::array<std::string_view, 18> kSkipWords = {
    "image", "imagen", "seedance", "dreamina", "banana", "video", "veo",    "sora",     "kling",
    "tts",   "whisper", "speech",  "audio",    "embed",  "rerank", "sd-turbo", "flux", "dall"};

// Matched only at the start of a name: "my-claude" gets no prefix score.
constexpr std::array<std::pair<std::string_view, int>, 16> kPrefixScores = {{
    {"claude", 100}, {"anthropic", 100}, {"gpt-6", 70}, {"gpt-5", 70}, {"gpt-4", 60},
    {"o3", 50},      {"o4", 50},         {"gemini", 55}, {"deepseek", 50}, {"glm", 45},
    {"qwen", 45},    {"kimi", 45},       {"grok", 45},  {"longcat", 45}, {"minimax", 40},
    {"mistral", 40},
}};

// Small variants are marked down; the marks add up.
constexpr std::array<std::pair<std::string_view, int>, 5> kPenalties = {{
    {"mini", -6}, {"nano", -8}, {"lite", -6}, {"flash", -3}, {"tiny", -10},
}};

}  // namespace

std::optional<int> agent_model_score(std::string_view name) {
  const std::string lower = to_lower_full(trim(name));
  if (lower.empty()) return std::nullopt;
  for (std::string_view word : kSkipWords) {
    if (lower.find(word) != std::string::npos) return std::nullopt;
  }
  // An unknown family keeps 0 and stays eligible, unlike a skipped name, which has no score at
  // all.
  int score = 0;
  for (const auto& [prefix, value] : kPrefixScores) {
    if (lower.starts_with(prefix)) {
      score = value;
      break;
    }
  }
  // "gpt-5-mini" gets 70 - 6 = 64, still ahead of "gpt-4" with 60.
  for (const auto& [word, penalty] : kPenalties) {
    if (lower.find(word) != std::string::npos) score += penalty;
  }
  return score;
}

std::string choose_agent_model(const std::vector<std::string>& models,
                               std::string_view default_model) {
  if (models.empty()) return {};
  const std::string_view wanted = trim(default_model);
  if (!wanted.empty()) {
    for (const std::string& model : models) {
      // A listed default wins without being scored, even if it holds a skip word.
      if (trim(model) == wanted) return std::string(wanted);
    }
  }
  const std::string* best = nullptr;
  int best_score = 0;
  for (const std::string& model : models) {
    const std::optional<int> score = agent_model_score(model);
    if (!score) continue;
    // The null test lets the first scored name in even when its score is negative, as an unknown
    // name with "tiny" has -10.
    if (best == nullptr || *score > best_score) {
      best = &model;
      best_score = *score;
    }
  }
  return std::string(trim(best != nullptr ? *best : models.front()));
}

}  // namespace tolvane
