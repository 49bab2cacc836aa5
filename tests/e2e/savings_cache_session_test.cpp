// Prompt-cache shaping end to end: a scripted 30-turn agent session through the real program to
// an upstream that caches like the providers do, with shaping on and with the cache layer off.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "e2e/savings_support.hpp"
#include "support/prefix_cache_upstream.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using json = Json;
using savings::golden;
using savings::parsed;

constexpr int kTurns = 30;
constexpr int kRewriteTurn = 12;  // the client shortens an old tool output
constexpr int kSwitchTurn = 20;   // the client moves to the other model from here on

enum class Style { chat, anthropic };

// A long, stable instruction text; with the tools about 40 KB, as coding agents send.
const std::string& stable_instructions() {
  static const std::string text = [] {
    std::string out = "You are a coding agent working in the repository at /repo.\n";
    const char* topics[] = {"tests", "formatting", "commits", "dependencies", "security", "reviews"};
    for (int i = 0; i < 400; ++i) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "Guideline %03d: keep changes to %s small, explain each step, and check the result.\n",
                    i, topics[i % 6]);
      out += line;
    }
    return out;
  }();
  return text;
}

// The volatile lines first: they change on every request.
std::string system_prompt(int turn) {
  char head[128];
  std::snprintf(head, sizeof head, "Current time: 2026-12-17 10:%02d:%02d\nRequest id: %08x%08x\n", turn,
                (turn * 7) % 60, 0x5f3a0000u + static_cast<unsigned>(turn) * 2654435761u,
                0x9c1e0000u + static_cast<unsigned>(turn));
  return head + stable_instructions();
}

json tools(Style style) {
  json list = json::array();
  for (const char* name : {"shell", "read_file", "write_file", "edit_file", "search", "list_dir", "run_tests",
                           "git_status", "git_diff", "web_fetch", "todo_write", "ask_user"}) {
    const std::string description = std::string("Tool ") + name +
                                    ": runs inside the repository sandbox and returns its output as text. " +
                                    std::string(300, '.');
    json schema = {{"type", "object"},
                   {"properties", {{"arg", {{"type", "string"}, {"description", "the argument"}}}}}};
    if (style == Style::anthropic) {
      list.push_back({{"name", name}, {"description", description}, {"input_schema", schema}});
    } else {
      list.push_back({{"type", "function"},
                      {"function", {{"name", name}, {"description", description}, {"parameters", schema}}}});
    }
  }
  return list;
}

// Step k's tool output: three kinds of noisy build output that compress, and a short one.
std::string tool_output(int step) {
  static const std::string pip = golden("pip_dependency_noise.input");
  static const std::string npm = golden("npm_notice_noise.input");
  static const std::string cargo = golden("cargo_build_noise.input");
  const std::string head = "$ step " + std::to_string(step) + "\n";
  switch (step % 4) {
    case 0: return head + pip;
    case 1: return head + npm;
    case 2: return head + cargo;
    default: return head + "src/lib.rs | 4 ++--\n1 file changed, 2 insertions(+), 2 deletions(-)";
  }
}

// The client's own history (without the chat system message), grown turn by turn.
class AgentSession {
 public:
  explicit AgentSession(Style style) : style_(style) {
    history_.push_back({{"role", "user"}, {"content", "Fix the failing build and keep the tests green."}});
  }

  // The request body of turn `turn` (from 1).
  json body(int turn) {
    if (turn > 1) add_step(turn - 1);
    if (turn == kRewriteTurn) rewrite_old_output();
    json body = {{"model", turn < kSwitchTurn ? "m-a" : "m-b"}, {"tools", tools(style_)}};
    if (style_ == Style::anthropic) {
      body["max_tokens"] = 256;
      body["system"] = system_prompt(turn);
      body["messages"] = history_;
    } else {
      body["messages"] = json::array({{{"role", "system"}, {"content", system_prompt(turn)}}});
      for (const json& message : history_) body["messages"].push_back(message);
    }
    if (turn % 3 == 0) body["stream"] = true;
    return body;
  }

 private:
  void add_step(int step) {
    const std::string id = "call_" + std::to_string(step);
    const json input = {{"arg", "step " + std::to_string(step)}};
    if (style_ == Style::anthropic) {
      history_.push_back({{"role", "assistant"},
                          {"content", json::array({{{"type", "text"}, {"text", "Running the next step."}},
                                                   {{"type", "tool_use"}, {"id", id}, {"name", "shell"}, {"input", input}}})}});
      // Agents add a short text after the results; cache breakpoints go on text blocks.
      history_.push_back({{"role", "user"},
                          {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", tool_output(step)}},
                                                   {{"type", "text"}, {"text", "Continue with the plan."}}})}});
    } else {
      history_.push_back({{"role", "assistant"},
                          {"content", nullptr},
                          {"tool_calls", json::array({{{"id", id},
                                                       {"type", "function"},
                                                       {"function", {{"name", "shell"}, {"arguments", write_json(input)}}}}})}});
      history_.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", tool_output(step)}});
    }
  }

  // Step 2's output (history index 4) is replaced by a short note, as clients do to save room.
  void rewrite_old_output() {
    const std::string note = "(output of step 2 removed by the client)";
    if (style_ == Style::anthropic) {
      history_[4]["content"][0]["content"] = note;
    } else {
      history_[4]["content"] = note;
    }
  }

  Style style_;
  json history_ = json::array();
};

struct Expected {
  std::string relation;
  std::string cause;
};

Expected expected_for(Style style, int turn) {
  if (turn == 1) return {"new", "new_conversation"};
  // An Anthropic first turn holds one message, fewer than the two a continued prefix needs.
  if (turn == 2 && style == Style::anthropic) return {"new", "new_conversation"};
  if (turn == kRewriteTurn) return {"rewrite", "content_change"};
  if (turn == kSwitchTurn) return {"new", "model_switch"};
  return {"append", "append"};
}

struct SessionFigures {
  std::uint64_t prompt = 0;
  std::uint64_t cached = 0;
  double share() const { return prompt == 0 ? 0.0 : 100.0 * static_cast<double>(cached) / static_cast<double>(prompt); }
};

// Messages in the request body of a turn: the chat body carries the system prompt as one.
std::uint64_t messages_in_turn(Style style, int turn) {
  return static_cast<std::uint64_t>(style == Style::anthropic ? 2 * turn - 1 : 2 * turn);
}

// After the session, the cache views show what it produced: every turn's cause, the messages
// taken over from the stored prefix or new to it, and findings for the causes that broke it.
void check_cache_views(const Gateway& gateway, Style style) {
  json causes = json::object();
  std::uint64_t messages = 0;
  for (int turn = 1; turn <= kTurns; ++turn) {
    const std::string cause = expected_for(style, turn).cause;
    causes[cause] = causes.value(cause, 0) + 1;
    messages += messages_in_turn(style, turn);
  }
  const json hit = gateway.get("/cache_hit").json();
  EXPECT_EQ(hit["requests"], kTurns);
  EXPECT_EQ(hit["causes"], causes);
  const json& local = hit["local_prefix"];
  EXPECT_EQ(local["reused_msgs"].get<std::uint64_t>() + local["new_msgs"].get<std::uint64_t>(), messages);
  // Each continued turn takes over at least the whole previous request.
  std::uint64_t reused_at_least = 0;
  for (int turn = 2; turn <= kTurns; ++turn) {
    if (expected_for(style, turn).relation == "append") reused_at_least += messages_in_turn(style, turn - 1);
  }
  EXPECT_GE(local["reused_msgs"].get<std::uint64_t>(), reused_at_least);
  EXPECT_EQ(local["sealed"], local["breaks"]);
  EXPECT_GT(hit["cache_read_tokens"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(hit["by_style"].size(), 1u);

  const json diagnosis = gateway.get("/cache_diagnose").json();
  EXPECT_EQ(diagnosis["hit"]["causes"], causes);
  std::vector<std::string> ids;
  for (const json& finding : diagnosis["findings"]) ids.push_back(finding["id"].get<std::string>());
  const std::vector<std::string> expected_ids = {"content_change", "model_switch", "new_conversation"};
  EXPECT_EQ(ids, expected_ids);
  EXPECT_EQ(diagnosis["findings"][2]["count"], causes["new_conversation"]);
  const std::uint64_t appended = causes["append"].get<std::uint64_t>();
  EXPECT_DOUBLE_EQ(diagnosis["summary"]["ssr"].get<double>(),
                   std::round(static_cast<double>(appended) * 1000.0 / kTurns) / 10.0);
  // The model switch started the second model's conversation, extended to the last turn.
  const json& engine = diagnosis["engine"];
  EXPECT_EQ(engine["conversations"], engine["items"].size());
  int second_model = 0;
  for (const json& item : engine["items"]) {
    if (item["model"] != "m-b") continue;
    ++second_model;
    EXPECT_EQ(item["cause"], "append");
    EXPECT_EQ(item["messages"], messages_in_turn(style, kTurns));
  }
  EXPECT_EQ(second_model, 1);
}

// Runs the session through a fresh gateway and checks every turn; returns the upstream's
// summed usage.
SessionFigures run_session(Style style, bool shaping) {
  TestUpstream up;
  testing::PrefixCacheUpstream cache(up, testing::PrefixCacheRules::provider);
  const bool anthropic = style == Style::anthropic;
  Gateway gateway(savings::config_with(up.url(), {"m-a", "m-b"}, anthropic ? "anthropic" : "openai",
                                       "standard", shaping));
  const std::string path = anthropic ? "/v1/messages" : "/v1/chat/completions";
  AgentSession session(style);
  std::vector<bool> streamed;
  for (int turn = 1; turn <= kTurns; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    const json body = session.body(turn);
    streamed.push_back(body.value("stream", false));
    const auto answer = gateway.post(path, write_json(body));
    EXPECT_EQ(answer.status, 200) << answer.body << answer.error;
    const Expected expected = expected_for(style, turn);
    if (shaping) {
      EXPECT_EQ(answer.header("X-Vesk-Cache-Relation").value_or("(none)"), expected.relation);
      EXPECT_EQ(answer.header("X-Vesk-Cache-Cause").value_or("(none)"), expected.cause);
    } else {
      EXPECT_FALSE(answer.header("X-Vesk-Cache-Relation").has_value());
    }
  }
  const auto hits = cache.hits();
  EXPECT_EQ(hits.size(), static_cast<std::size_t>(kTurns));
  if (shaping) check_cache_views(gateway, style);
  gateway.stop();
  const auto rows = savings::read_savings_rows(gateway.data_dir());
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kTurns));
  SessionFigures figures;
  for (std::size_t i = 0; i < hits.size() && i < rows.size(); ++i) {
    SCOPED_TRACE("turn " + std::to_string(i + 1));
    figures.prompt += hits[i].prompt_tokens;
    figures.cached += hits[i].cached_tokens;
    EXPECT_EQ(rows[i].cause, shaping ? expected_for(style, static_cast<int>(i) + 1).cause : "");
    EXPECT_EQ(rows[i].model, static_cast<int>(i) + 1 < kSwitchTurn ? "m-a" : "m-b");
    // A chat stream carries no usage unless the gateway asks for it (off by default).
    // With shaping, a continued turn reads everything the turn before sent.
    if (shaping && i > 0 && expected_for(style, static_cast<int>(i) + 1).relation == "append") {
      EXPECT_NEAR(static_cast<double>(hits[i].cached_tokens), static_cast<double>(hits[i - 1].prompt_tokens), 1.0);
    }
    if (anthropic || !streamed[i]) {
      EXPECT_EQ(rows[i].cache_read, static_cast<std::int64_t>(hits[i].cached_tokens));
    }
    if (std::getenv("SAVINGS_TURNS")) {
      std::printf("  turn %2zu %-8s prompt %6llu cached %6llu written %6llu\n", i + 1, rows[i].cause.c_str(),
                  static_cast<unsigned long long>(hits[i].prompt_tokens),
                  static_cast<unsigned long long>(hits[i].cached_tokens),
                  static_cast<unsigned long long>(hits[i].written_tokens));
    }
  }
  return figures;
}

class SavingsCacheSession : public ::testing::TestWithParam<Style> {};

TEST_P(SavingsCacheSession, ThirtyTurnsHitTheProviderCacheWithShaping) {
  const Style style = GetParam();
  const SessionFigures shaped = run_session(style, true);
  const SessionFigures plain = run_session(style, false);
  std::printf("[savings] %s upstream, %d turns: cache-read share of input tokens %.1f %% with shaping "
              "(%llu of %llu), %.1f %% with the cache layer off (%llu of %llu)\n",
              style == Style::anthropic ? "Anthropic" : "chat", kTurns, shaped.share(),
              static_cast<unsigned long long>(shaped.cached), static_cast<unsigned long long>(shaped.prompt),
              plain.share(), static_cast<unsigned long long>(plain.cached),
              static_cast<unsigned long long>(plain.prompt));
  EXPECT_GE(shaped.share(), 90.0);
  EXPECT_GT(shaped.share(), plain.share());
}

INSTANTIATE_TEST_SUITE_P(Styles, SavingsCacheSession, ::testing::Values(Style::chat, Style::anthropic),
                         [](const ::testing::TestParamInfo<Style>& info) {
                           return info.param == Style::anthropic ? std::string("anthropic") : std::string("chat");
                         });

}  // namespace
}  // namespace tolvane
