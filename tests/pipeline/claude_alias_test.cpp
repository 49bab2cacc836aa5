/*
 * Pins down the names under which models are shown to Anthropic clients. claude_alias_for keeps a
 * trimmed name when it reads as a Claude or Anthropic model; the other names tried here become
 * "claude-vq-" plus ten characters derived from the name. is_foreign_vendor_model finds fragments
 * of other vendors' names, and the aliases from hashed_claude_alias must not trip it.
 */
#include "pipeline/claude_alias.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Spaces and tabs are trimmed before hashing, so " gpt-4o\t" and "gpt-4o" share one alias, while
// the letter case of a kept name survives.
TEST(ClaudeAlias, NamesShownToAnthropicClients) {
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {
      {"claude-3-5-sonnet", "claude-3-5-sonnet"},
      {"  Claude-Opus-4 ", "Claude-Opus-4"},
      {"anthropic-house", "anthropic-house"},
      {"gpt-4o", "claude-vq-67c201b1ec"},
      {" gpt-4o\t", "claude-vq-67c201b1ec"},
      {"deepseek-chat", "claude-vq-e52014663c"},
      {"qwen3-coder-plus", "claude-vq-36162cdf16"},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_alias_for(c.name), c.shown) << c.name;
}

// A leading "claude" does not save a name that also holds kimi, phi3 or ling. The length 20 is the
// ten characters of "claude-vq-" plus ten of hash.
TEST(ClaudeAlias, ClaudeLikeNamesOfOtherVendorsAreHashed) {
  for (const char* name : {"claude-kimi-k2", "claude-phi3-mini", "Claude-Ling-1"}) {
    const std::string alias = claude_alias_for(name);
    EXPECT_TRUE(alias.starts_with("claude-vq-")) << name;
    EXPECT_EQ(alias.size(), 20u) << name;
  }
}

// Some fragments count only at the start of a word: "my-ling" and "x/ling" match but "darling"
// does not, and "ds-v3" matches but "gds-v3" does not.
TEST(ClaudeAlias, ForeignVendorFragments) {
  struct Case {
    const char* name;
    bool foreign;
  } cases[] = {
      {"darling", false},      {"ling-plus", true},    {"my-ling", true},    {"x/ling", true},
      {"unicorn", true},       {"bunicorn", false},    {"ds-v3", true},      {"gds-v3", false},
      {"minimax-m2.1", true},  {"k2.5", true},         {"ak2.5", false},     {"phi4", true},
      {"PHI-3", true},         {"graphite", false},    {"", false},          {"   ", false},
      {"Amazon.Nova-Pro", true}, {"my-own-model", false}, {"claude-sonnet-4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_foreign_vendor_model(c.name), c.foreign) << c.name;
}

TEST(ClaudeAlias, AliasesAvoidForeignFragmentsAndAreStable) {
  // Every alias must itself read as a Claude model, whatever the name hashes to.
  for (int i = 0; i < 20000; ++i) {
    const std::string name = "model-" + std::to_string(i);
    const std::string alias = hashed_claude_alias(name);
    ASSERT_FALSE(is_foreign_vendor_model(alias)) << name;
    ASSERT_EQ(alias, hashed_claude_alias(name));
  }
}

// The digit must follow "phi" directly, in any letter case. "phi-3" fails here, yet
// is_foreign_vendor_model still reports "PHI-3", so the dashed form is matched by another rule.
TEST(ClaudeAlias, PhiVersion) {
  EXPECT_TRUE(contains_phi_version("xPhI9"));
  EXPECT_FALSE(contains_phi_version("phi"));
  EXPECT_FALSE(contains_phi_version("phi-3"));
}

}  // namespace
}  // namespace tolvane
