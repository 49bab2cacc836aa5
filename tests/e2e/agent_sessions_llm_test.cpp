// The recorded Claude Code and Codex sessions replayed at compression level "llm" (lexical scores only)
// against the prefix-cache upstream, beside the client alone and level "standard": extraction
// may cut the newest tool output, which the rule levels keep whole, but never an error line,
// and the prefix the client built stays as it was.
#include <gtest/gtest.h>

#include <cstdio>

#include "e2e/forward_gateway.hpp"
#include "support/agent_session.hpp"
#include "support/prefix_cache_upstream.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using testing::SessionFigures;
using testing::SessionSettings;

SessionFigures replayed(const Json& fixture, const std::optional<SessionSettings>& settings) {
  TestUpstream up;
  testing::PrefixCacheUpstream cache(up, testing::PrefixCacheRules::provider);
  if (!settings) return testing::replay_session(fixture, up.port(), up, cache);
  Gateway gateway(testing::session_gateway_config(fixture, up.url(), *settings));
  return testing::replay_session(fixture, gateway.port(), up, cache);
}

void report(const char* label, const SessionFigures& f, const SessionFigures& alone) {
  std::printf("[agent-session llm] %-28s input cost %8.0f (%.2fx the client alone), cache-read share %.1f %%, "
              "tool output removed %llu of %llu chars, error lines not sent %zu, prefix changed on %llu turns\n",
              label, f.input_cost(), f.input_cost() / alone.input_cost(), f.read_share(),
              static_cast<unsigned long long>(f.tool_output_removed),
              static_cast<unsigned long long>(f.tool_output_chars), f.missing_error_lines.size(),
              static_cast<unsigned long long>(f.prefix_changed_turns));
}

TEST(AgentSessionsAtLevelLlm, ClaudeCodeKeepsEveryErrorLineAndItsPrefix) {
  const Json fixture = testing::load_session_fixture("claude_code.json");
  const SessionFigures alone = replayed(fixture, std::nullopt);
  SessionSettings standard = testing::default_settings_5m();
  SessionSettings llm = standard;
  llm.name = "llm lexical, TTL 5m";
  llm.level = "llm";
  const SessionFigures rules = replayed(fixture, standard);
  const SessionFigures extracted = replayed(fixture, llm);
  report("client alone", alone, alone);
  report("standard, TTL 5m", rules, alone);
  report("llm lexical, TTL 5m", extracted, alone);

  for (const std::string& line : extracted.missing_error_lines) ADD_FAILURE() << "error line not sent: " << line;
  EXPECT_GT(extracted.tool_output_removed, rules.tool_output_removed);
  EXPECT_LT(extracted.input_tokens, rules.input_tokens);
  EXPECT_LE(extracted.prefix_changed_turns, alone.prefix_changed_turns);
  EXPECT_EQ(extracted.short_read_turns, 0u);
}

// On the responses protocol the items cut on one turn are sent the same way on every later one.
TEST(AgentSessionsAtLevelLlm, CodexKeepsEveryErrorLineAndItsPrefix) {
  const Json fixture = testing::load_session_fixture("codex.json");
  const SessionFigures alone = replayed(fixture, std::nullopt);
  SessionSettings llm = testing::default_settings();
  llm.name = "llm lexical";
  llm.level = "llm";
  const SessionFigures extracted = replayed(fixture, llm);
  report("client alone", alone, alone);
  report("llm lexical", extracted, alone);
  for (const std::string& line : extracted.missing_error_lines) ADD_FAILURE() << "error line not sent: " << line;
  EXPECT_GT(extracted.tool_output_removed, 0u);
  EXPECT_LE(extracted.prefix_changed_turns, alone.prefix_changed_turns);
  EXPECT_LE(extracted.short_read_turns, alone.short_read_turns);
  EXPECT_LT(extracted.input_cost(), alone.input_cost());
}

}  // namespace
}  // namespace tolvane
