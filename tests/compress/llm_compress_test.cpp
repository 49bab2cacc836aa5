// Model-assisted extraction of a whole request: which texts are cut and how, the outcome, the
// shared counters, the failure pause, and the tool-call arguments pass. Scores come from the
// test upstream in the OpenAI-style form, or from the lexical score alone.
#include <gtest/gtest.h>

#include <cmath>

#include "common/unicode.hpp"
#include "compress/llm_compress.hpp"
#include "compress/llm_test_support.hpp"
#include "compress/llm_tool_args.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "support/case_name.hpp"
#include "support/extraction_turn.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_scorer.hpp"
#include "support/test_runtime.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::kCallsAt;
using testing::kJsonAt;
using testing::kNewestUserAt;
using testing::kProseAt;
using testing::kSourceAt;

// Matched as a part of a log line, so it has to follow the wording of the warning, with its 2
// failures and 60 s.
constexpr std::string_view kPauseWarning = "LLM 打分连续 2 次零成功（超时或调用失败），暂停 60s；期间退回词法抽取";

std::string text_at(const Json& message) { return message["content"].get<std::string>(); }

// Counts without overlap: the search goes on behind the part just found. The part must not be
// empty, or the position would not move.
std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Every test gets a fresh fixture, so counters start at zero and add up over the extract calls of
// one test. The order of the members matters: settings reads scorer.url() while it is initialised,
// so scorer has to be declared before it.
struct Extraction : ::testing::Test {
  TestRuntime runtime;
  TestUpstream scorer;
  HttpClientHandle client = build_http_client(ProxyCfg{});
  std::shared_ptr<LlmScorerState> state = std::make_shared<LlmScorerState>();
  CompressionCfg settings = [this] {
    CompressionCfg c;
    c.enabled = true;
    c.llm.enabled = true;
    c.llm.source = "api";
    c.llm.api_model = "scorer-mini";
    // The extra slashes must not reach the request path, because the upstream answers at
    // /v1/chat/completions.
    c.llm.resolved_api_base = scorer.url() + "//";
    c.llm.max_latency_ms = 10000;  // the deadline is tested on its own
    return c;
  }();

  Extraction() {
    // The default answer is derived from the request itself. Tests that need failures, delays or
    // summaries register another handler for the same path.
    scorer.on("/v1/chat/completions", [](const RecordedRequest& r) { return test::api_score_answer(test::needle_digit(r)); });
  }

  // Blocks until the extraction is finished. An error is recorded as a test failure and gives a
  // default outcome, so a caller that indexes the messages should check their number first. The
  // messages are copied, which leaves the caller's turn intact for comparison.
  LlmCompressOutcome extract(const Json& messages, std::size_t start = 0) {
    auto result = runtime.run(
        llm_compress_request(std::vector<Json>(messages.begin(), messages.end()), start, settings, state, client));
    EXPECT_TRUE(result) << result.error_message();
    return result ? std::move(result.value()) : LlmCompressOutcome{};
  }
};

struct ScoreCase {
  std::string name;
  // Either this flag or the source "api" makes the model score; only a false flag with another
  // source leaves the lexical score alone.
  bool model_score;
  std::string source;
};

class WholeTurn : public Extraction, public ::testing::WithParamInterface<ScoreCase> {};

TEST_P(WholeTurn, EveryKindOfTextIsShortenedItsOwnWay) {
  const ScoreCase& c = GetParam();
  settings.llm.model_score = c.model_score;
  settings.llm.source = c.source;
  const Json turn = testing::needle_turn_messages();
  const LlmCompressOutcome out = extract(turn);
  // Texts are changed in place and no message is added or removed, so the same index means the
  // same message before and after.
  ASSERT_EQ(out.messages.size(), turn.size());

  // Prose: cut to its relevant chunks, each omission marked in place.
  const std::string prose = text_at(out.messages[kProseAt]);
  EXPECT_LT(char_count(prose), char_count(text_at(turn[kProseAt])));
  EXPECT_NE(prose.find("… [LLM 抽取：省略 "), std::string::npos) << prose;
  EXPECT_NE(prose.find(" 段无关内容（约 "), std::string::npos);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The first
  // 600 characters are a forced chunk and stay whatever their score.
  EXPECT_EQ(prose.rfind(text_at(turn[kProseAt]).substr(0, 600), 0), 0u) << "the head chunk stays";
  const bool model = c.model_score || c.source == "api";
  if (model) {
    // Not checked for lexical scores, which give no promise about this chunk.
    EXPECT_NE(prose.find("spelled NEEDLE_SETTING"), std::string::npos) << "the model's 9 keeps the relevant chunk";
  }
  // JSON: the 25 items become 8, a marker and 4.
  const Json json = Json::parse(text_at(out.messages[kJsonAt]));
  // 8 + 1 + 4 = 13 entries. The 13 in the marker is another figure, the 25 - 12 items left out.
  // Ids start at 0, so the last entry, index 12, has id 24.
  ASSERT_EQ(json["items"].size(), 13u);
  EXPECT_EQ(json["items"][8], "… [LLM 抽取：省略 13 项]");
  EXPECT_EQ(json["items"][12]["id"], 24);
  // Source: head, tail and declarations stay; skipped runs are marked.
  const std::string source = text_at(out.messages[kSourceAt]);
  EXPECT_NE(source.find("：省略 "), std::string::npos);
  EXPECT_NE(source.find(" 行代码]\n"), std::string::npos);
  EXPECT_NE(source.find("static int step_7(int value) {\n"), std::string::npos) << source;
  EXPECT_NE(source.find("}  // namespace demo\n"), std::string::npos);
  // The long tool-call argument keeps its head and its tail around the cut marker.
  const Json args = Json::parse(out.messages[kCallsAt]["tool_calls"][3]["function"]["arguments"].get<std::string>());
  // 550 of the 10000 characters stay around the marker, which leaves 9450 omitted.
  EXPECT_NE(args["content"].get<std::string>().find("… [LLM 抽取：省略 9450 字符，原文共 10000 字符]\n"), std::string::npos);
  EXPECT_EQ(args["path"], "notes.md");
  // Everything else is as it came, the newest user message above all.
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{6}, std::size_t{7}, kNewestUserAt}) {
    EXPECT_EQ(out.messages[i], turn[i]) << i;
  }
  EXPECT_EQ(out.messages[kCallsAt]["tool_calls"][0], turn[kCallsAt]["tool_calls"][0]);

  EXPECT_TRUE(out.changed);
  EXPECT_EQ(out.rule, "llm");
  EXPECT_EQ(out.reason, SkipReason::none);
  // The request's own figures and the shared counters have to agree; state is new in this test, so
  // its totals equal this one pass.
  EXPECT_EQ(out.saved, out.chars_before - out.chars_after);
  EXPECT_GT(out.saved, 10000u);

  EXPECT_EQ(state->requests.load(), 1u);
  EXPECT_EQ(state->saved_chars.load(), out.saved);
  EXPECT_EQ(state->dropped_chars.load(), out.saved);
  EXPECT_EQ(state->protected_json.load(), 1u);
  EXPECT_EQ(state->protected_code.load(), 1u);
  std::uint64_t examined = 0;
  // Measured on the original turn, not on the cut one. The tool-call arguments add to the saved
  // characters but not to the scanned ones.
  for (std::size_t i : {kProseAt, kJsonAt, kSourceAt, std::size_t{6}}) examined += char_count(text_at(turn[i]));
  EXPECT_EQ(state->scanned_chars.load(), examined) << "tool outputs only";
  EXPECT_EQ(state->model_calls.load(), scorer.request_count());
  // One sample for the whole pass, however many chunks were sent, and none when no model was
  // asked.
  EXPECT_EQ(state->latency_samples.load(), model ? 1u : 0u);
  if (model) {
    // Every chunk that is not forced (9 chunks: the head and the two last are) is asked once.
    EXPECT_EQ(scorer.request_count(), 6u);
    EXPECT_EQ(state->scored_chunks.load(), 6u);
    // At least the chunk that the model gives a 9 passes the score threshold; the exact number is
    // left open.
    EXPECT_GE(state->kept_by_threshold.load(), 1u);
  } else {
    EXPECT_EQ(scorer.request_count(), 0u);
  }

  // The same turn again: the texts already extracted are recognised and left alone; remembered
  // scores send nothing.
  const std::size_t asked = scorer.request_count();
  // The output of the first pass is the input of the second, on the same state. A marker taken for
  // ordinary text would be cut again and make every further turn different. With lexical scores
  // asked is 0, so the same check holds there.
  const LlmCompressOutcome again = extract(Json(out.messages));
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(scorer.request_count(), asked);
}

INSTANTIATE_TEST_SUITE_P(Scores, WholeTurn,
                         ::testing::Values(ScoreCase{"lexical_only", false, "local"},
                                           ScoreCase{"api_model", true, "api"},
                                           ScoreCase{"api_source_alone_asks_the_model", false, "api"}),
                         [](const auto& info) { return testing::case_name(info.param.name); });

TEST_F(Extraction, MessagesBeforeStartAreOnlyRead) {
  const Json turn = testing::needle_turn_messages();
  // The JSON message lies before kSourceAt, so its counter staying at 0 shows that it was not even
  // examined, beyond coming back unchanged.
  const LlmCompressOutcome out = extract(turn, kSourceAt);
  for (std::size_t i = 0; i < kSourceAt; ++i) EXPECT_EQ(out.messages[i], turn[i]) << i;
  EXPECT_NE(out.messages[kSourceAt], turn[kSourceAt]);
  EXPECT_EQ(state->protected_json.load(), 0u);
}

TEST_F(Extraction, DisabledOrWithoutTaskNothingChanges) {
  const Json turn = testing::needle_turn_messages();
  // One condition is switched off at a time and restored before the next, so each result has a
  // single cause.
  settings.llm.enabled = false;
  EXPECT_FALSE(extract(turn).changed);
  settings.llm.enabled = true;
  settings.enabled = false;
  EXPECT_FALSE(extract(turn).changed);
  settings.enabled = true;
  // A tool output with no user message gives no task, and without a task there is nothing to score
  // relevance against.
  const Json no_task = Json::array({turn[kProseAt]});
  EXPECT_FALSE(extract(no_task).changed);
  // Covers all three calls, since they share the state: each one stops before it looks at a text.
  EXPECT_EQ(state->scanned_chars.load(), 0u);
}

TEST_F(Extraction, ApiWithoutAddressFallsBackToLexicalScores) {
  // An address of blanks counts as no address. This is a fallback and not a failed scoring, so the
  // failure streak stays at 0 and no pause can build up from it.
  settings.llm.resolved_api_base = "  ";
  const LlmCompressOutcome out = extract(testing::needle_turn_messages());
  EXPECT_TRUE(out.changed) << "lexical scores still cut";
  EXPECT_EQ(state->fallbacks.load(), 1u);
  EXPECT_EQ(scorer.request_count(), 0u);
  EXPECT_EQ(state->model_fail_streak.load(), 0u);
}

// Two requests in a row whose scoring obtains no score pause the model for 60 s with one
// warning; requests during the pause ask nothing and still extract; a success ends it all.
TEST_F(Extraction, TwoFailuresInARowPauseTheModel) {
  LogCapture log;
  // Atomic because the handler may run on another thread than the test that flips it.
  std::atomic<bool> failing = true;
  scorer.on("/v1/chat/completions", [&](const RecordedRequest& r) {
    if (failing) return ScriptedResponse::json(500, R"({"error":{"message":"boom"}})");
    return test::api_score_answer(test::needle_digit(r));
  });
  const Json turn = testing::needle_turn_messages();
  extract(turn);
  // Six calls failed, yet the streak grows by one: it counts requests without a single score, not
  // calls. The pause starts only with the second such request.
  EXPECT_EQ(state->model_fail_streak.load(), 1u);
  EXPECT_EQ(state->score_pause_until_ms.load(), 0);
  const std::size_t first = scorer.request_count();
  EXPECT_EQ(first, 6u);
  extract(turn);
  EXPECT_EQ(state->model_fail_streak.load(), 2u);
  // Slightly under the full 60000 ms, to allow for the time that passes before the check.
  EXPECT_GT(scoring_pause_left_ms(*state), 50000);
  const std::size_t asked = scorer.request_count();

  // The upstream would answer well from here on, so an unchanged request count can only come from
  // the pause.
  failing = false;
  const LlmCompressOutcome paused = extract(turn);
  EXPECT_TRUE(paused.changed) << "lexical extraction goes on";
  EXPECT_EQ(scorer.request_count(), asked) << "no scoring call during the pause";
  // The two passes are the failed ones: a sample is taken even if no score came back.
  EXPECT_EQ(state->latency_samples.load(), 2u) << "a paused request is not a model-scored pass";
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find(kPauseWarning) != std::string::npos; }),
            1);

  // Moves the end of the pause into the past instead of waiting a minute. Failed calls left no
  // scores to reuse, so the next pass has to ask the upstream again.
  state->score_pause_until_ms.store(now_millis() - 1);  // the pause ran out
  extract(turn);
  EXPECT_GT(scorer.request_count(), asked);
  EXPECT_EQ(state->model_fail_streak.load(), 0u);
  EXPECT_EQ(state->score_pause_until_ms.load(), 0);
}

TEST_F(Extraction, AStalledScorerCostsAtMostTheLatencyBudget) {
  scorer.on("/v1/chat/completions", [](const RecordedRequest&) { return test::api_score_answer(9, 60s); });
  // The lower bound below proves the raise: with a budget of 50 ms the call could return well
  // before 200 ms.
  settings.llm.max_latency_ms = 50;  // raised to 200
  const auto began = std::chrono::steady_clock::now();
  const LlmCompressOutcome out = extract(testing::needle_turn_messages());
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, 200ms);
  // Far below the 60 s of the stalled answer, so waiting for even one answer would fail here.
  EXPECT_LT(waited, 20s) << "generous slack; the figure itself is measured in bench/";
  EXPECT_TRUE(out.changed);
  // One timeout for the whole request, although several chunks were waiting. It counts towards the
  // pause like a failed call.
  EXPECT_EQ(state->timeouts.load(), 1u);
  EXPECT_EQ(state->model_fail_streak.load(), 1u);
}

// With summaries on, the omitted text (at most its first 2,000 characters) is summarised in one
// line that ends the cut text: by the OpenAI-style API or by the scoring server's completion.
struct SummaryCase {
  std::string name;
  bool api;
};

class Summaries : public Extraction, public ::testing::WithParamInterface<SummaryCase> {};

TEST_P(Summaries, OneLineEndsTheCutText) {
  const std::string prompt_head = "把下面被省略的内容压成一句不超过 60 字的摘要，只输出摘要：\n\n";
  settings.llm.summary = true;
  settings.llm.model_score = true;
  // Declared outside the branch so that the local scorer lives until the extraction is over; it is
  // started only for the local case.
  std::unique_ptr<testing::StandInScorer> local;
  std::string summary = "the omitted lines are weather notes";
  if (GetParam().api) {
    scorer.on("/v1/chat/completions", [](const RecordedRequest& r) {
      // Scoring and summary calls share one path here, and the limit of 160 tokens tells them
      // apart. The blanks and the break around the answer have to be trimmed, as the expected line
      // has none.
      if (Json::parse(r.body).value("max_tokens", 0) == 160) {
        return ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"  the omitted lines are weather notes \n"}}]})");
      }
      return test::api_score_answer(test::needle_digit(r));
    });
  } else {
    summary = "被省略的是天气记录";
    local = std::make_unique<testing::StandInScorer>(TOLVANE_STAND_IN_LLAMA, Json{{"summary", summary}});
    settings.llm.source = "local";
    settings.llm.endpoint = local->url();
  }
  const LlmCompressOutcome out = extract(testing::needle_turn_messages());
  const std::string prose = text_at(out.messages[kProseAt]);
  const std::string line = "\n… [LLM 抽取：省略内容摘要] " + summary + "\n";
  // Guards the subtraction below, which would wrap around for a text shorter than the line.
  ASSERT_GT(prose.size(), line.size());
  EXPECT_EQ(prose.substr(prose.size() - line.size()), line) << prose;
  EXPECT_EQ(count_of(prose, "省略内容摘要"), 1u);
  // The request checks read what the upstream recorded, and the local case does not go through it.
  if (!GetParam().api) return;
  std::vector<Json> asked;
  for (const RecordedRequest& r : scorer.requests()) {
    const Json body = Json::parse(r.body);
    if (body.value("max_tokens", 0) == 160) asked.push_back(body);
  }
  // The JSON, the source and the long argument are cut in this turn as well, but only one summary
  // is requested.
  ASSERT_EQ(asked.size(), 1u);
  const std::string prompt = asked[0]["messages"][0]["content"];
  EXPECT_EQ(prompt.rfind(prompt_head, 0), 0u);
  // An exact length: the omitted prose is longer than the limit, so the cut itself is tested, in
  // characters and not in bytes.
  EXPECT_EQ(char_count(prompt), char_count(prompt_head) + 2000) << "the omitted text cut to 2,000 characters";
  EXPECT_EQ(asked[0]["model"], "scorer-mini");
  EXPECT_EQ(asked[0]["temperature"], 0.3);
  EXPECT_EQ(asked[0]["stream"], false);
}

INSTANTIATE_TEST_SUITE_P(Forms, Summaries,
                         ::testing::Values(SummaryCase{"api", true}, SummaryCase{"local_completion", false}),
                         [](const auto& info) { return testing::case_name(info.param.name); });

// The arguments pass on one message: digest, and what it leaves alone.
struct ArgsCase {
  std::string name;
  Json message;
  std::string mode;
  bool changed;
};

std::string chars_of(std::size_t n, char c = 'x') { return std::string(n, c); }

// In the chat form the arguments are a string that holds JSON, so the callers pass dumped text and
// not an object.
Json chat_call(const std::string& arguments) {
  return {{"role", "assistant"},
          {"content", nullptr},
          {"tool_calls", Json::array({{{"id", "c"}, {"type", "function"},
                                       {"function", {{"name", "write"}, {"arguments", arguments}}}}})}};
}

std::vector<ArgsCase> args_cases() {
  const std::string long_args = testing::long_write_arguments();
  // The Anthropic form carries the same arguments as an object instead of a string; both forms
  // must give the same digest.
  const Json long_object = Json::parse(long_args);
  // The lengths sit next to the limits. 1980 characters and the 14 around them make 1994, under
  // 2000 for the whole text. Two members of 1999 make 4013 in all, but neither is long enough
  // alone. The array, the broken JSON and the text with a marker are long enough and stay for what
  // they are.
  return {
      {"chat_call_digested", chat_call(long_args), "digest", true},
      {"responses_function_call", Json{{"type", "function_call"}, {"name", "write"}, {"arguments", long_args}}, "digest",
       true},
      {"anthropic_tool_use_input",
       Json{{"role", "assistant"},
            {"content", Json::array({{{"type", "tool_use"}, {"id", "t"}, {"name", "write"}, {"input", long_object}}})}},
       "digest", true},
      {"off_mode_examines_nothing", chat_call(long_args), "off", false},
      {"arguments_under_2000_characters", chat_call(Json{{"content", chars_of(1980)}}.dump()), "digest", false},
      {"member_of_1999_characters", chat_call(Json{{"a", chars_of(1999)}, {"b", chars_of(1999)}}.dump()), "digest",
       false},
      {"json_array", chat_call(Json::array({chars_of(3000)}).dump()), "digest", false},
      {"invalid_json", chat_call("{" + chars_of(3000)), "digest", false},
      {"already_extracted", chat_call(Json{{"a", chars_of(3000) + "… [LLM 抽取"}}.dump()), "digest", false},
      {"scored_without_a_scorer_stays_whole", chat_call(long_args), "scored", false},
  };
}

// The arguments of the message's one tool call as a text (an Anthropic input as compact JSON).
std::string arguments_text(const Json& message) {
  if (message.contains("tool_calls")) return message["tool_calls"][0]["function"]["arguments"];
  if (message.contains("arguments")) return message["arguments"];
  return write_json(message["content"][0]["input"]);
}

class ToolArguments : public Extraction, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(ToolArguments, DigestOrLeaveAlone) {
  const ArgsCase& c = GetParam();
  settings.llm.tool_args_mode = c.mode;
  // No scorer can be reached, which the digest does not need. In "scored" mode it means that the
  // arguments stay whole.
  settings.llm.resolved_api_base = "";
  // The user message supplies the task; without one the pass would change nothing and the digest
  // cases would fail.
  const Json messages = Json::array({Json{{"role", "user"}, {"content", "write the notes file"}}, c.message});
  const LlmCompressOutcome out = extract(messages);
  EXPECT_EQ(out.changed, c.changed);
  EXPECT_EQ(out.messages[0], messages[0]);
  if (!c.changed) {
    EXPECT_EQ(out.messages[1], c.message);
    return;
  }
  EXPECT_EQ(out.rule, "llm") << "tool-call arguments alone still count";
  const std::string before = arguments_text(c.message);
  const std::string after = arguments_text(out.messages[1]);
  const Json args = Json::parse(after);
  const std::string content = args["content"];
  EXPECT_EQ(count_of(content, "\n… [LLM 抽取：省略 9450 字符，原文共 10000 字符]\n"), 1u) << content;
  // 400 + 150 characters stay, and 10000 - 550 = 9450 are named in the marker. The length includes
  // the marker with both its line breaks.
  EXPECT_EQ(char_count(content), 400u + 150u + char_count("\n… [LLM 抽取：省略 9450 字符，原文共 10000 字符]\n"));
  EXPECT_EQ(args["path"], "notes.md") << "other members stay";
  // Counted on the whole arguments text as JSON, with names, quotes and escapes, and not on the
  // one member that was cut.
  EXPECT_EQ(out.chars_before, char_count(before));
  EXPECT_EQ(out.chars_after, char_count(after));
  EXPECT_EQ(out.saved, char_count(before) - char_count(after));
}

INSTANTIATE_TEST_SUITE_P(Places, ToolArguments, ::testing::ValuesIn(args_cases()), [](const auto& info) { return testing::case_name(info.param.name); });

// In "scored" mode the long value is cut by chunk scores, even while scoring is paused.
TEST_F(Extraction, ScoredArgumentsUseTheModelEvenWhilePaused) {
  settings.llm.tool_args_mode = "scored";
  // Set by hand with 60 s to go. The tool outputs in the test above send nothing during a pause;
  // this pass still has to.
  state->score_pause_until_ms.store(now_millis() + 60000);
  std::string content = testing::needle_prose(60, 30);
  const Json messages = Json::array({Json{{"role", "user"}, {"content", testing::kNeedleQuestion}},
                                     chat_call(Json{{"content", content}}.dump())});
  const LlmCompressOutcome out = extract(messages);
  EXPECT_TRUE(out.changed);
  EXPECT_GT(scorer.request_count(), 0u);
  const std::string cut = Json::parse(out.messages[1]["tool_calls"][0]["function"]["arguments"].get<std::string>())["content"];
  // The wording for dropped chunks, where the digest would name omitted characters: it shows that
  // scores made the cut.
  EXPECT_NE(cut.find(" 段无关内容（约 "), std::string::npos);
  EXPECT_NE(cut.find("spelled NEEDLE_SETTING"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
