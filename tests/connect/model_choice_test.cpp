// The main model a connected agent gets: the configured default when listed, else the best
// score by name prefix with small variants marked down and non-chat models left out.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/model_choice.hpp"
#include "support/case_name.hpp"

namespace tolvane {
namespace {

// Two table-driven suites check the choice of a model name from a list and the score behind that
// choice. Each row becomes one test: the fixture hands it over through GetParam(), and the body
// makes a single call and compares the result. The two tables support each other: gpt-4o-mini
// scores 54 and claude-sonnet-4 scores 100 in the second, which is why the first expects
// claude-sonnet-4 although it is listed later.
struct ChoiceCase {
  std::string label;
  std::vector<std::string> models;
  std::string default_model;
  // Compared exactly, so it must hold the trimmed name in the entry's own case, and "" for an
  // empty list even when a default is set.
  std::string chosen;
};

class ModelChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ModelChoice, PicksTheExpectedModel) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(choose_agent_model(c.models, c.default_model), c.chosen);
}

// The lambda makes each test's name from its label, and GoogleTest needs those names to be unique,
// so a new row needs a label of its own.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelChoice,
    ::testing::Values(
        ChoiceCase{"claude beats a small gpt-4", {"gpt-4o-mini", "claude-sonnet-4"}, "", "claude-sonnet-4"},
        ChoiceCase{"equal scores keep the earlier", {"qwen-max", "kimi-k2"}, "", "qwen-max"},
        ChoiceCase{"listed default wins, trimmed", {"claude-sonnet-4", "glm-4.6"}, "  glm-4.6 ", "glm-4.6"},
        ChoiceCase{"default matches a padded entry", {"claude-x", " glm-4.6 "}, "glm-4.6", "glm-4.6"},
        ChoiceCase{"unlisted default is ignored", {"gpt-4o", "claude-3"}, "glm-4.6", "claude-3"},
        ChoiceCase{"default compared byte for byte", {"gpt-4o", "GLM-4.6"}, "glm-4.6", "gpt-4o"},
        ChoiceCase{"gemini holds mini", {"gemini-2.5-flash", "gemini-2.5-pro"}, "", "gemini-2.5-pro"},
        ChoiceCase{"prefix counts only at the start", {"openai/gpt-5", "mistral-large"}, "", "mistral-large"},
        ChoiceCase{"upper case scores the same", {"gpt-5", "Claude-Opus-4"}, "", "Claude-Opus-4"},
        ChoiceCase{"only skipped names give the first", {"gpt-image-1", "text-embedding-3-small"}, "", "gpt-image-1"},
        ChoiceCase{"first entry is trimmed", {"  whisper-1 ", "dall-e-3"}, "", "whisper-1"},
        ChoiceCase{"blank entries are skipped", {"  ", "o3-mini"}, "", "o3-mini"},
        ChoiceCase{"penalties add up", {"gpt-5-nano", "gpt-5-mini-lite"}, "", "gpt-5-nano"},
        ChoiceCase{"unknown names score zero, first kept", {"foo", "bar"}, "", "foo"},
        ChoiceCase{"zero beats a negative", {"tiny-model", "foo"}, "", "foo"},
        ChoiceCase{"chosen keeps its own case and loses spaces", {" DeepSeek-V3 "}, "", "DeepSeek-V3"},
        ChoiceCase{"empty list", {}, "glm-4.6", ""}),
    [](const auto& info) { return testing::case_name(info.param.label); });

struct ScoreCase {
  std::string name;
  // nullopt and 0 are different results: "openai/gpt-5" has the score 0 and can still be chosen,
  // while "qwen-image" has no score at all.
  std::optional<int> score;
};

class ModelScore : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(ModelScore, ScoresByPrefixAndPenalties) {
  EXPECT_EQ(agent_model_score(GetParam().name), GetParam().score);
}

// "gemini-2.5-pro" at 49 and "gemini-2.5-flash" at 46 pin down that the "mini" inside "gemini" is
// not marked down as a small variant.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelScore,
    ::testing::Values(ScoreCase{"claude-sonnet-4", 100}, ScoreCase{"anthropic/claude", 100},
                      ScoreCase{"gpt-4o-mini", 54}, ScoreCase{"gemini-2.5-pro", 49},
                      ScoreCase{"gemini-2.5-flash", 46}, ScoreCase{"minimax-m2", 34},
                      ScoreCase{"o3-mini", 44}, ScoreCase{"openai/gpt-5", 0},
                      ScoreCase{"Claude-Opus-4", 100}, ScoreCase{"gpt-6", 70},
                      ScoreCase{"deepseek-chat", 50}, ScoreCase{"grok-4-tiny", 35},
                      ScoreCase{"longcat-flash-lite", 36}, ScoreCase{"o4-nano", 42},
                      ScoreCase{"qwen-image", std::nullopt}, ScoreCase{"veo-3", std::nullopt},
                      ScoreCase{"tts-1", std::nullopt}, ScoreCase{"bge-reranker", std::nullopt},
                      ScoreCase{"   ", std::nullopt}),
    [](const auto& info) { return testing::case_name(info.param.name); });

}  // namespace
}  // namespace tolvane
