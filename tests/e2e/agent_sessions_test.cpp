// Recorded coding-agent sessions (Claude Code on Anthropic messages, Codex on Responses)
// replayed against the prefix-cache upstream, once directly as the client alone sends them and
// once through the real program, with the figures side by side.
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

SessionFigures through_gateway(const Json& fixture, const SessionSettings& settings) {
  TestUpstream up;
  testing::PrefixCacheUpstream cache(up, testing::PrefixCacheRules::provider);
  Gateway gateway(testing::session_gateway_config(fixture, up.url(), settings));
  return testing::replay_session(fixture, gateway.port(), up, cache);
}

void report(const char* session, const SessionFigures& alone, const SessionSettings& settings,
            const SessionFigures& gateway) {
  std::printf("[agent-session] %s, %s: %llu requests; input tokens %llu alone, %llu via tolvane; "
              "cache-read share %.2f %% alone, %.2f %% via tolvane; input cost %.0f alone, %.0f via tolvane "
              "(%.2fx); tool output removed %llu of %llu chars; prefix changed on %llu turns alone, %llu via "
              "tolvane; short reads on %llu turns alone, %llu via tolvane\n",
              session, settings.name.c_str(), static_cast<unsigned long long>(gateway.requests),
              static_cast<unsigned long long>(alone.input_tokens),
              static_cast<unsigned long long>(gateway.input_tokens), alone.read_share(), gateway.read_share(),
              alone.input_cost(), gateway.input_cost(), gateway.input_cost() / alone.input_cost(),
              static_cast<unsigned long long>(gateway.tool_output_removed),
              static_cast<unsigned long long>(gateway.tool_output_chars),
              static_cast<unsigned long long>(alone.prefix_changed_turns),
              static_cast<unsigned long long>(gateway.prefix_changed_turns),
              static_cast<unsigned long long>(alone.short_read_turns),
              static_cast<unsigned long long>(gateway.short_read_turns));
}

// Every turn after the first reads all the turn before sent and sends nothing uncached: its
// only new tokens are written at its last breakpoint.
void expect_whole_reads(const SessionFigures& figures, const char* who) {
  for (std::size_t i = 1; i < figures.turns.size(); ++i) {
    EXPECT_EQ(figures.turns[i].read, figures.turns[i - 1].prompt) << who << ", turn " << i + 1;
    EXPECT_EQ(figures.turns[i].uncached(), 0u) << who << ", turn " << i + 1;
  }
}

// A turn reads what the turn before sent, so the share of input read from the cache is the
// client's own; compressed tool output makes both the input and the written part smaller,
// which moves the share by a fraction of a point either way.
constexpr double kShareSlack = 0.5;

TEST(AgentSessions, ClaudeCodeThroughTheGateway) {
  const Json fixture = testing::load_session_fixture("claude_code.json");
  const SessionFigures alone = testing::replay_session_alone(fixture);
  ASSERT_GT(alone.requests, 10u);
  EXPECT_GT(alone.read_share(), 50.0);  // the client marks its own conversation

  // The client's own TTL: every turn reads all the turn before sent, no byte of a sent prefix
  // changes, and the session costs no more.
  const SessionSettings five = testing::default_settings_5m();
  const SessionFigures with_5m = through_gateway(fixture, five);
  report("Claude Code", alone, five, with_5m);
  std::fputs(testing::turn_table(alone, with_5m).c_str(), stdout);
  EXPECT_EQ(with_5m.short_read_turns, 0u);
  EXPECT_LE(with_5m.short_read_turns, alone.short_read_turns);
  EXPECT_GE(with_5m.read_share(), alone.read_share() - kShareSlack);
  EXPECT_LE(with_5m.prefix_changed_turns, alone.prefix_changed_turns);
  EXPECT_LE(with_5m.input_cost(), alone.input_cost());
  for (const std::string& line : with_5m.missing_error_lines) ADD_FAILURE() << "error line not sent: " << line;
  // With whole reads the read share is one minus the last prompt's share of all prompts, so it
  // moves only with the prompt sizes: a turn never grows through the gateway, and the tokens
  // compression takes out of an early turn's tool output are missing from every later read.
  expect_whole_reads(alone, "alone");
  expect_whole_reads(with_5m, "via tolvane");
  ASSERT_EQ(with_5m.turns.size(), alone.turns.size());
  for (std::size_t i = 0; i < alone.turns.size(); ++i) {
    EXPECT_LE(with_5m.turns[i].prompt, alone.turns[i].prompt) << "turn " << i + 1;
  }

  // The default one-hour writes: the same reads, priced higher for a replay without idle gaps.
  const SessionSettings hour = testing::default_settings();
  const SessionFigures with_1h = through_gateway(fixture, hour);
  report("Claude Code", alone, hour, with_1h);
  EXPECT_EQ(with_1h.short_read_turns, 0u);
  EXPECT_EQ(with_1h.cache_read, with_5m.cache_read);
  EXPECT_LE(with_1h.prefix_changed_turns, alone.prefix_changed_turns);
  EXPECT_EQ(with_1h.written_5m, 0u);
  EXPECT_GT(with_1h.written_1h, 0u);

  // Saving most: more tool output removed, cheaper than the defaults, every error line sent.
  for (const SessionSettings& saving : {testing::saving_settings_5m(), testing::saving_settings()}) {
    SCOPED_TRACE(saving.name);
    const SessionFigures saved = through_gateway(fixture, saving);
    report("Claude Code", alone, saving, saved);
    EXPECT_GT(saved.tool_output_removed, with_5m.tool_output_removed);
    EXPECT_LT(saved.input_cost(), saving.anthropic_ttl == "5m" ? with_5m.input_cost() : with_1h.input_cost());
    EXPECT_EQ(saved.short_read_turns, 0u);
    for (const std::string& line : saved.missing_error_lines) ADD_FAILURE() << "error line not sent: " << line;
  }
}

// What the gateway adds itself (its markers, string contents as text blocks, the system prompt as
// a list) costs no token and no read: with nothing taken out of the texts, every turn has the
// client's prompt size and read, and the session the client's read share and cost.
TEST(AgentSessions, ClaudeCodeWithTheTextsAsSent) {
  const Json fixture = testing::load_session_fixture("claude_code.json");
  const SessionFigures alone = testing::replay_session_alone(fixture);
  const SessionSettings settings = testing::unshaped_text_settings_5m();
  const SessionFigures gateway = through_gateway(fixture, settings);
  report("Claude Code", alone, settings, gateway);
  ASSERT_EQ(gateway.turns.size(), alone.turns.size());
  for (std::size_t i = 0; i < alone.turns.size(); ++i) {
    EXPECT_EQ(gateway.turns[i].prompt, alone.turns[i].prompt) << "turn " << i + 1;
    EXPECT_EQ(gateway.turns[i].read, alone.turns[i].read) << "turn " << i + 1;
  }
  expect_whole_reads(gateway, "via tolvane");
  EXPECT_GE(gateway.read_share(), alone.read_share());
  EXPECT_LE(gateway.input_cost(), alone.input_cost());
  EXPECT_EQ(gateway.prefix_changed_turns, 0u);
  EXPECT_EQ(gateway.short_read_turns, 0u);
}

TEST(AgentSessions, CodexThroughTheGateway) {
  const Json fixture = testing::load_session_fixture("codex.json");
  const SessionFigures alone = testing::replay_session_alone(fixture);
  ASSERT_GT(alone.requests, 10u);
  for (const SessionSettings& settings : {testing::default_settings(), testing::saving_settings()}) {
    SCOPED_TRACE(settings.name);
    const SessionFigures gateway = through_gateway(fixture, settings);
    report("Codex", alone, settings, gateway);
    EXPECT_GE(gateway.read_share(), alone.read_share());
    EXPECT_LE(gateway.short_read_turns, alone.short_read_turns);
    EXPECT_LE(gateway.prefix_changed_turns, alone.prefix_changed_turns);
    for (const std::string& line : gateway.missing_error_lines) ADD_FAILURE() << "error line not sent: " << line;
  }
}

}  // namespace
}  // namespace tolvane
