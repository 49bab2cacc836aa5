// Forwarding: the decisions of the try-list walk as tables, and the walk itself in process
// with a real service state against the test upstream.
#include <gtest/gtest.h>

#include "cache/fingerprints.hpp"
#include "common/json_writer.hpp"
#include "common/sha256.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/claude_alias.hpp"
#include "pipeline/forward.hpp"
#include "pipeline/forward_fixtures.hpp"
#include "pipeline/forward_plan.hpp"
#include "pipeline/protocol.hpp"
#include "pipeline/state_test_support.hpp"
#include "support/child_process.hpp"
#include "support/manual_wait_clock.hpp"
#include "support/test_runtime.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

namespace fx = forward_fixtures;
using json = Json;

// The question of where the walk goes next, as a table: attempts per model, then model index and
// attempt index, both counted from 0. With 3 attempts, index 1 still leads back to "a", while
// index 2 is the third and last, so "b" follows. With 1 attempt the switch comes at index 0
// already.
TEST(NextAttemptTarget, HandsOnToTheNextModelOnlyAfterTheLastAttempt) {
  const std::vector<std::string> list = {"a", "b"};
  struct Case {
    std::uint64_t attempts;
    std::size_t model_index;
    std::uint64_t attempt_index;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {3, 0, 0, "a"}, {3, 0, 1, "a"}, {3, 0, 2, "b"}, {1, 0, 0, "b"},
      {3, 1, 2, "b"},  // no entry after the last model
      {1, 1, 0, "b"},
  };
  for (const Case& c : cases) {
    // The last argument is the name of the model being tried now. The same name comes back while
    // attempts remain and also when the list has run out, as the row {3, 1, 2, "b"} shows.
    EXPECT_EQ(next_attempt_target(c.attempts, list, c.model_index, c.attempt_index,
                                  list[c.model_index]),
              c.expected)
        << c.attempts << " " << c.model_index << " " << c.attempt_index;
  }
}

// A remembered style stands alone and beats the configured protocol: inbound "anthropic" with
// "chat" remembered gives just {"chat"}. The provider's protocol is trimmed and compared without
// regard to case, so " Chat " skips the anthropic try. Inbound "responses" keeps its own style
// even with a chat provider.
TEST(StylesForRoute, RememberedStyleThenChatOnlyProviderThenInboundWithChatAfterAnthropic) {
  struct Case {
    std::string inbound;
    std::optional<std::string> remembered;
    std::string provider_protocol;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"anthropic", std::nullopt, "openai", {"anthropic", "chat"}},
      {"anthropic", std::nullopt, "", {"anthropic", "chat"}},
      {"anthropic", std::nullopt, "auto", {"anthropic", "chat"}},
      {"anthropic", std::nullopt, " Chat ", {"chat"}},
      {"anthropic", std::nullopt, "anthropic", {"anthropic", "chat"}},
      {"anthropic", std::string("chat"), "openai", {"chat"}},
      {"chat", std::nullopt, "chat", {"chat"}},
      {"responses", std::nullopt, "chat", {"responses"}},
      {"chat", std::string("anthropic"), "", {"anthropic"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(styles_for_route(c.inbound, c.remembered, c.provider_protocol), c.expected)
        << c.inbound << " / " << c.provider_protocol;
  }
  EXPECT_TRUE(needs_anthropic_to_chat("anthropic", "chat"));
  EXPECT_FALSE(needs_anthropic_to_chat("chat", "anthropic"));
  // Style names are compared exactly here, unlike the provider protocol above, so "Chat" with a
  // capital asks for no conversion. Pass the lower-case names that styles_for_route returns.
  EXPECT_FALSE(needs_anthropic_to_chat("anthropic", "Chat"));
}

// Names are trimmed and compared without regard to case against everything already listed, the
// requested model included: "MAIN" falls to "main" and "Backup" to the earlier " backup ". The
// first entry wins, the empty one is dropped and the order of the chain is kept.
TEST(TryList, ChainIsTrimmedDeduplicatedAndOnlyUsedWhenEnabled) {
  FallbackCfg fallback;
  fallback.chain = {" backup ", "", "MAIN", "Backup", "third"};
  EXPECT_EQ(build_try_list("main", fallback), (std::vector<std::string>{"main", "backup", "third"}));
  // Attempts are the first try plus the retries. No retry number has been set yet, so a count of 2
  // also pins the default of one retry.
  EXPECT_EQ(attempt_count_for(fallback), 2u);
  fallback.retries = 0xFFFFFFFFu;
  // Adding the first try to the highest 32-bit retry number must not wrap round to 0 attempts; the
  // count stops at that same maximum.
  EXPECT_EQ(attempt_count_for(fallback), 0xFFFFFFFFu);
  // The chain and the huge retry number stay in place when fallback is switched off, so the checks
  // below show that both are ignored: one model, one attempt.
  fallback.enabled = false;
  EXPECT_EQ(build_try_list("main", fallback), (std::vector<std::string>{"main"}));
  EXPECT_EQ(attempt_count_for(fallback), 1u);
}

// The mode can override the body: "on" streams even for {}, while "off" and "non_stream_only"
// refuse a true flag. Under "both" the body decides, and there the string "yes" and an array body
// count as not asking for a stream.
TEST(StreamFlag, RequestFlagOverriddenByStreamMode) {
  struct Case {
    std::string body;
    std::string mode;
    bool expected;
  };
  const std::vector<Case> cases = {
      {R"({"stream":true})", "both", true},   {R"({"stream":false})", "both", false},
      {R"({"stream":"yes"})", "both", false}, {R"({})", "on", true},
      {R"({"stream":true})", "off", false},   {R"({"stream":true})", "non_stream_only", false},
      {R"({"stream":true})", "ON", true},     {R"([true])", "both", false},
  };
  for (const Case& c : cases) {
    // The mode "ON" is read as both, so its row comes out true because of the body's own flag and
    // not because the mode forces it.
    EXPECT_EQ(effective_stream_flag(parse_json(c.body).value(), stream_mode_from(c.mode)),
              c.expected)
        << c.body << " " << c.mode;
  }
}

// Settings are matched letter for letter, without trimming or folding case. " off" and "ON"
// therefore end up as both, which leaves the decision with the request, and not as the mode they
// resemble.
TEST(StreamFlag, StreamModeOfEachSettingComparedExactly) {
  const std::pair<const char*, StreamMode> cases[] = {
      {"both", StreamMode::both},
      {"on", StreamMode::on},
      {"off", StreamMode::off},
      {"non_stream_only", StreamMode::non_stream_only},
      {"ON", StreamMode::both},
      {" off", StreamMode::both},
      {"", StreamMode::both},
  };
  for (const auto& [setting, mode] : cases) {
    EXPECT_EQ(stream_mode_from(setting), mode) << setting;
  }
}

// settle_model_name returns the name to route by and also writes it into the body; the rows check
// both, since a mismatch would route by one name and send another. A missing, empty or non-string
// name and "DeFaUlT" take the default model, but with an empty default the word "default" stays.
// An array body has no place for a model, so it is left alone while the default is still returned.
TEST(SettleModelName, DefaultEmptyAndAliasNames) {
  const std::vector<std::string> known = {"gpt-4o", " qwen3-coder-plus "};
  // Hashed from the name without spaces, while the known list holds it with spaces around it, so
  // the alias rows match only if known names are trimmed too. Outer spaces and the "[1m]" suffix
  // of an incoming alias are ignored. An alias that fits no known model stays as it was sent.
  const std::string alias = hashed_claude_alias("qwen3-coder-plus");
  struct Case {
    std::string body;
    std::string default_model;
    std::string expected_model;
    std::string expected_body;
  };
  const std::vector<Case> cases = {
      {R"({"model":"x"})", "d", "x", R"({"model":"x"})"},
      {R"({"model":"DeFaUlT"})", "d", "d", R"({"model":"d"})"},
      {R"({"model":""})", "d", "d", R"({"model":"d"})"},
      {R"({"messages":[]})", "d", "d", R"({"messages":[],"model":"d"})"},
      {R"({"model":7})", "d", "d", R"({"model":"d"})"},
      {R"({"model":"default"})", "", "default", R"({"model":"default"})"},
      {R"({"model":" )" + alias + R"([1m] "})", "d", "qwen3-coder-plus",
       R"({"model":"qwen3-coder-plus"})"},
      {R"({"model":")" + alias + R"("})", "d", "qwen3-coder-plus", R"({"model":"qwen3-coder-plus"})"},
      {R"({"model":"claude-vq-0000000000"})", "d", "claude-vq-0000000000",
       R"({"model":"claude-vq-0000000000"})"},
      {R"(["not an object"])", "d", "d", R"(["not an object"])"},
  };
  for (const Case& c : cases) {
    // Parsed anew for each row because the call below changes the body in place.
    json body = parse_json(c.body).value();
    EXPECT_EQ(settle_model_name(body, c.default_model, [&] { return known; }), c.expected_model)
        << c.body;
    EXPECT_EQ(write_json(body), c.expected_body) << c.body;
  }
}

// The key has to stay the same while a conversation grows, so of the messages only the first one
// counts. turn2 adds an assistant answer and puts a cache_control mark on the first message, and
// neither changes the key; another model name does.
TEST(RouteKey, SameConversationSharesAKeyAndOtherModelsDoNot) {
  const json turn1 = parse_json(R"({"system":"s","messages":[{"role":"user","content":"a"}]})").value();
  const json turn2 = parse_json(
      R"({"system":"s","messages":[{"role":"user","content":"a","cache_control":{"type":"ephemeral"}},)"
      R"({"role":"assistant","content":"b"}]})").value();
  EXPECT_EQ(route_key_for(turn1, "m"), route_key_for(turn2, "m"));
  EXPECT_NE(route_key_for(turn1, "m"), route_key_for(turn1, "n"));
  // A SHA-256 digest as hexadecimal text: 32 bytes at two digits each.
  EXPECT_EQ(route_key_for(turn1, "m").size(), 64u);
  // The digest of "{model}|{tools}|{system}|{first message key}", for bodies with and without
  // each part.
  for (const char* text : {R"({"messages":[{"role":"user","content":"q"}]})",
                           R"({"system":"s","tools":[{"name":"t"}],"messages":[{"role":"user","content":"q"}]})",
                           R"({"instructions":"i","messages":[]})", R"([1])"}) {
    const json body = parse_json(text).value();
    // Stays null for the array body [1]. Its first-message part is then the empty string, just as
    // for the body with an empty message list.
    const json* messages = body.is_object() && body.contains("messages") ? &body["messages"] : nullptr;
    const std::string first =
        messages != nullptr && !messages->empty() ? message_key(messages->front()) : "";
    // The model "m|x" contains the separator itself and goes into the digest without escaping. For
    // [1] both fingerprints are still taken and the bars remain, so a body that lacks a part does
    // not shift the others.
    EXPECT_EQ(route_key_for(body, "m|x"), sha256_hex("m|x|" + tools_fingerprint(body) + "|" +
                                                     system_fingerprint(body) + "|" + first))
        << text;
  }
}

// The limit counts characters, not bytes: 250 copies of a three-byte character leave 240 * 3 = 720
// bytes, and none is cut in half. A lone 0xff is not valid UTF-8 and is replaced by U+FFFD, the
// bytes EF BF BD.
TEST(AnswerExcerpt, TrimmedFirst240Characters) {
  EXPECT_EQ(answer_excerpt("  busy \n"), "busy");
  const std::string long_text(300, 'x');
  EXPECT_EQ(answer_excerpt(long_text).size(), 240u);
  std::string cjk;
  for (int i = 0; i < 250; ++i) cjk += "忙";
  EXPECT_EQ(answer_excerpt(cjk).size(), 240u * 3);
  EXPECT_EQ(answer_excerpt("a\xff"), "a\xEF\xBF\xBD");
}

// Indexes count from 0, so at(0, 2, 0, 1, 2, 3) is the first of two models, its single style and
// the third of three attempts. A listed 503 there moves to the next model because no attempt is
// left; at attempt index 0 the same status is retried.
TEST(ClassifyAttempt, VerdictOfEachOutcomeAndPosition) {
  using V = AttemptVerdict;
  // The flag tells whether an HTTP answer arrived. Without one there is nothing to hand to the
  // client, which is why such an attempt ends in fail where an error status ends in deliver.
  const AttemptOutcome network{false, 0};
  const auto status = [](std::uint16_t code) { return AttemptOutcome{true, code}; };
  // model index/count, style index/count, attempt index/count
  const auto at = [](std::size_t m, std::size_t mc, std::size_t s, std::size_t sc,
                     std::uint64_t a, std::uint64_t ac) { return AttemptPosition{m, mc, s, sc, a, ac}; };
  AttemptPolicy on;
  on.fallback_enabled = true;
  on.network_fallback = true;
  on.fallback_on_status = {429, 503};
  // Differs from "on" in a single switch, so its row shows that this switch alone stops the walk
  // on a network failure, although attempts and a second model are left.
  AttemptPolicy network_off = on;
  network_off.network_fallback = false;
  const AttemptPolicy off;  // fallback disabled

  struct Case {
    const char* name;
    AttemptOutcome outcome;
    AttemptPosition position;
    AttemptPolicy policy;
    AttemptVerdict expected;
  };
  // A 404 moves to the next style before the status list is looked at: in
  // "protocol_miss_before_listed_status" 404 is listed and a second attempt is free, so the list
  // alone would give retry. The style switch works with fallback off too, but on the last style
  // the 404 is delivered. A network failure with fallback off does not move on even when a style
  // is left.
  const Case cases[] = {
      {"answer_delivered", status(200), at(0, 2, 0, 1, 0, 3), on, V::deliver},
      {"unlisted_error_delivered", status(400), at(0, 2, 0, 1, 0, 3), on, V::deliver},
      {"listed_status_retried", status(503), at(0, 2, 0, 1, 0, 3), on, V::retry},
      {"listed_status_after_last_attempt_next_model", status(503), at(0, 2, 0, 1, 2, 3), on, V::next_model},
      {"listed_status_after_last_attempt_next_style", status(429), at(0, 1, 0, 2, 1, 2), on, V::next_style},
      {"listed_status_on_last_try_delivered", status(503), at(1, 2, 0, 1, 2, 3), on, V::deliver},
      {"listed_status_with_fallback_off_delivered", status(503), at(0, 1, 0, 1, 0, 1), off, V::deliver},
      {"protocol_miss_switches_style", status(404), at(0, 1, 0, 2, 0, 1), off, V::next_style},
      {"protocol_miss_on_last_style_delivered", status(404), at(0, 1, 1, 2, 0, 1), on, V::deliver},
      {"protocol_miss_before_listed_status", status(404), at(0, 2, 0, 2, 0, 2),
       AttemptPolicy{true, true, {404}}, V::next_style},
      {"network_failure_retried", network, at(0, 1, 0, 1, 0, 2), on, V::retry},
      {"network_failure_next_model", network, at(0, 2, 0, 1, 0, 1), on, V::next_model},
      {"network_failure_on_last_try_fails", network, at(1, 2, 0, 1, 0, 1), on, V::fail},
      {"network_failure_without_network_fallback_fails", network, at(0, 2, 0, 1, 0, 3), network_off, V::fail},
      {"network_failure_with_fallback_off_fails", network, at(0, 1, 0, 2, 0, 1), off, V::fail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_attempt(c.outcome, c.position, c.policy), c.expected) << c.name;
  }
}

// ---- The walk in process ----

using fx::provider;

// Tests build a state, send bodies through forward() and then read what the walk left behind:
// requests at the upstream, events in the state and lines in the log.
class ForwardWalk : public ::testing::Test {
 protected:
  AppStateHandle make_state(std::vector<ProviderCfg> providers, FallbackCfg fallback) {
    Config config;
    config.providers.list = std::move(providers);
    // The name is read from the config and not from the parameter, which has just been moved from.
    // The check keeps an empty list from being indexed.
    if (!config.providers.list.empty()) config.providers.active = config.providers.list[0].name;
    config.fallback = std::move(fallback);
    auto state = make_app_state(std::move(config));
    // Has to happen before the first forward() call, or the retry waits would not go to clock_.
    // The two tests below that call make_app_state directly do without it.
    state->wait_clock = clock_.clock();
    return state;
  }

  ClientResponse forward(const AppStateHandle& state, const std::string& body,
                         const std::string& inbound = "chat") {
    // Returns once the walk has its answer, so a test can look at events and requests straight
    // afterwards.
    return runtime_.run(forward_model_request(state, {}, body, inbound));
  }

  // Events oldest first, without their time.
  static std::vector<json> events(const AppState& state) {
    std::vector<json> out;
    // Taken by value because the time is erased from the copy; without it whole events can be
    // compared for equality.
    for (json event : state.fallback_events.snapshot()) {
      EXPECT_TRUE(event.contains("at"));
      event.erase("at");
      // The snapshot has the newest event first, so inserting at the front turns the order round.
      out.insert(out.begin(), event);
    }
    return out;
  }

  // Retry delays pass at once and are recorded.
  testing::ManualWaitClock clock_{true};
  // Declared after clock_ and therefore destroyed before it, so the clock outlives the runtime
  // that runs the waits.
  TestRuntime runtime_;
  state_test::LogCapture log_;
};

json body_of(const RecordedRequest& request) { return parse_json(request.body).value(); }

// The retry-and-fallback scenario in one piece: retries 2, a retry delay of 400 ms, a first
// model answering 503 three times and a chain of one more model. The waits come before
// attempts 2 and 3 only, the chain model is tried at once and answers with "x-vesk-fallback",
// and the recorded events name the next model each time.
TEST_F(ForwardWalk, RetriedStatusesWaitRecordEventsAndTheChainModelAnswers) {
  TestUpstream up;
  // Both models sit at one provider under one path, so the handler tells them apart by the body.
  // The test sets no status list, so it relies on the FallbackCfg defaults to retry a 503.
  up.on("/v1/chat/completions", [](const RecordedRequest& r) {
    if (body_of(r)["model"] == "main") return ScriptedResponse::json(503, "  busy now  ");
    return fx::chat_whole();
  });
  FallbackCfg fallback;
  fallback.retries = 2;
  fallback.retry_delay_ms = 400;
  fallback.chain = {"backup"};
  auto state = make_state({provider("up", up.url(), {"main", "backup"})}, fallback);

  const ClientResponse response =
      forward(state, R"({"model":"main","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(response.answer.status, 200);
  EXPECT_EQ(*find_header(response.answer.headers, "x-vesk-fallback"), "backup");
  // Three attempts for "main", the first and its 2 retries, plus one for "backup".
  EXPECT_EQ(up.request_count(), 4u);
  using std::chrono::milliseconds;
  EXPECT_EQ(clock_.sleeps(), (std::vector<milliseconds>{milliseconds(400), milliseconds(400)}))
      << "no wait before the first attempt or the chain model";
  const std::vector<json> expected = {
      {{"kind", "fail"}, {"model", "main"}, {"attempt", 1}, {"status", 503},
       {"error", "HTTP 503"}, {"detail", "busy now"}, {"next", "main"}},
      {{"kind", "fail"}, {"model", "main"}, {"attempt", 2}, {"status", 503},
       {"error", "HTTP 503"}, {"detail", "busy now"}, {"next", "main"}},
      {{"kind", "fail"}, {"model", "main"}, {"attempt", 3}, {"status", 503},
       {"error", "HTTP 503"}, {"detail", "busy now"}, {"next", "backup"}},
      {{"kind", "ok"}, {"model", "backup"}, {"status", 200}, {"provider", "up"}},
  };
  // Whole events are compared, so an extra or missing field fails as well. "detail" is the
  // upstream body with its outer spaces trimmed, and "attempt" counts from 1, unlike the indexes
  // of the tables above.
  EXPECT_EQ(events(*state), expected);
  EXPECT_EQ(log_.count("WARNING", "上游 HTTP 503（模型 main，第 3/3 次），继续尝试 backup：busy now"), 1);
}

// With no retries each model gets one attempt. The 429 hands on to "backup", whose provider
// address uses a free port with no server started on it. The last failure therefore has no
// upstream answer to deliver and turns into a 502.
TEST_F(ForwardWalk, NetworkFailureOnTheLastChainModelRecordsAnEventAndAnswers502) {
  TestUpstream up;
  up.on("/v1/chat/completions",
        [](const RecordedRequest&) { return ScriptedResponse::json(429, "{}"); });
  FallbackCfg fallback;
  fallback.retries = 0;
  fallback.chain = {"backup"};
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  auto state = make_state({provider("up", up.url(), {"main"}), provider("dead", dead, {"backup"})},
                          fallback);

  const ClientResponse response =
      forward(state, R"({"model":"main","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(response.answer.status, 502);
  const std::string message = parse_json(response.answer.body).value()["error"]["message"];
  EXPECT_EQ(message.rfind("上游请求失败: ", 0), 0u) << message;
  const auto recorded = events(*state);
  // Must stop the test here, since the indexing below would run past a shorter list.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["next"], "backup");
  EXPECT_EQ(recorded[1]["model"], "backup");
  EXPECT_EQ(recorded[1]["status"], 0);
  // An empty "next" marks the end of the walk, while status 0 stands for a failure without an HTTP
  // answer.
  EXPECT_EQ(recorded[1]["next"], "");
  EXPECT_EQ("上游请求失败: " + recorded[1]["error"].get<std::string>(), message);
}

// One retry makes two attempts on a single model. The first failure is logged as 1/2 and recorded,
// the second ends the walk with a 502. In the test above the last failure came from a chain model,
// and that one did get an event.
TEST_F(ForwardWalk, NetworkFailuresRetriedThenLastFailureTextWhenNothingAnswers) {
  FallbackCfg fallback;
  fallback.retries = 1;
  fallback.retry_delay_ms = 0;
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  auto state = make_state({provider("dead", dead, {"main"})}, fallback);
  const ClientResponse response = forward(state, R"({"model":"main"})");
  EXPECT_EQ(response.answer.status, 502);
  EXPECT_EQ(log_.count("WARNING", "上游请求失败（模型 main，第 1/2 次）: "), 1);
  // The requested model failing on its own last try leaves only the retried event.
  EXPECT_EQ(events(*state).size(), 1u);
}

// The 500 for "main" moves the walk on, and the 400 for "backup" ends it. The client gets that
// error body unchanged, with the header naming the model it came from.
TEST_F(ForwardWalk, FallbackModelErrorIsDeliveredWithAFailEvent) {
  TestUpstream up;
  up.on("/v1/chat/completions", [](const RecordedRequest& r) {
    if (body_of(r)["model"] == "main") return ScriptedResponse::json(500, "{}");
    return ScriptedResponse::json(400, R"({"error":"bad"})");
  });
  FallbackCfg fallback;
  fallback.retries = 0;
  fallback.chain = {"backup"};
  auto state = make_state({provider("up", up.url(), {"main", "backup"})}, fallback);
  const ClientResponse response = forward(state, R"({"model":"main"})");
  EXPECT_EQ(response.answer.status, 400);
  EXPECT_EQ(response.answer.body, R"({"error":"bad"})");
  EXPECT_EQ(*find_header(response.answer.headers, "x-vesk-fallback"), "backup");
  const auto recorded = events(*state);
  ASSERT_EQ(recorded.size(), 2u);
  // Attempts are counted anew for each model, hence 1 although this is the second request. The
  // delivered error has no "detail" field, unlike the errors the walk passed over in the retry
  // scenario.
  EXPECT_EQ(recorded[1], json({{"kind", "fail"}, {"model", "backup"}, {"attempt", 1},
                               {"status", 400}, {"error", "HTTP 400"}, {"next", ""}}));
}

// The same 500 makes the walk go on in the test above, and a chain model is named here too, so the
// single request and the empty event list come from the switch alone.
TEST_F(ForwardWalk, FallbackDisabledDeliversTheFirstErrorAfterOneAttempt) {
  TestUpstream up;
  up.on("/v1/chat/completions",
        [](const RecordedRequest&) { return ScriptedResponse::json(500, R"({"e":1})"); });
  FallbackCfg fallback;
  fallback.enabled = false;
  fallback.chain = {"backup"};
  auto state = make_state({provider("up", up.url(), {"main", "backup"})}, fallback);
  const ClientResponse response = forward(state, R"({"model":"main"})");
  EXPECT_EQ(response.answer.status, 500);
  EXPECT_EQ(up.request_count(), 1u);
  EXPECT_TRUE(events(*state).empty());
}

TEST_F(ForwardWalk, ArrayBodyTakesTheDefaultRouteWithoutAModelKey) {
  TestUpstream up;
  up.on("/v1/chat/completions", [](const RecordedRequest&) { return fx::chat_whole(); });
  auto state = make_state({provider("up", up.url(), {"main"})}, FallbackCfg{});
  // An array body cannot name a model and make_state sets no default, so the default is put in
  // here, before the request, to give the walk a route.
  state->providers.write([](ProviderState& p) { p.default_model = "main"; });
  const ClientResponse response = forward(state, R"([{"role":"user"}])");
  EXPECT_EQ(response.answer.status, 200);
  ASSERT_EQ(up.request_count(), 1u);
  EXPECT_EQ(up.requests()[0].body, R"([{"role":"user"}])");
  EXPECT_EQ(*up.requests()[0].header("authorization"), "Bearer sk-up");
}

// No provider is configured, so the route comes from config.upstream. A 405 on /v1/messages counts
// as a missing endpoint, as 404 does in the verdict table. The request is then sent in chat form
// and the answer turned back, which is why the client still sees type "message".
TEST_F(ForwardWalk, GlobalUpstreamProtocolSwitchIsRememberedUnderItsAddress) {
  TestUpstream up;
  up.on("/v1/messages",
        [](const RecordedRequest&) { return ScriptedResponse::json(405, "{}"); });
  up.on("/v1/chat/completions", [](const RecordedRequest&) { return fx::chat_whole(); });
  Config config;
  config.upstream.base_url = up.url();
  config.upstream.api_key = "sk-global";
  auto state = make_app_state(std::move(config));
  const std::string body = R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"x"}]})";

  const ClientResponse first = forward(state, body, "anthropic");
  EXPECT_EQ(first.answer.status, 200);
  EXPECT_EQ(parse_json(first.answer.body).value()["type"], "message");
  // Built by hand to match the route the walk used; if a field that enters the memory key
  // differed, the lookup would find nothing.
  RouteTarget route{"m", up.url(), "sk-global", "auto"};
  EXPECT_EQ(state->protocol_memory.lookup(protocol_memory_key(route, "anthropic")), "chat");
  EXPECT_EQ(log_.count("INFO", "上游 `auto` 无协议 anthropic 端点（HTTP 405），改用 chat 重试"), 1);

  const ClientResponse second = forward(state, body, "anthropic");
  EXPECT_EQ(second.answer.status, 200);
  // Two requests for the first call, the refused one and the chat try, and one for the second
  // call, which goes straight to chat thanks to the remembered style.
  ASSERT_EQ(up.request_count(), 3u);
  EXPECT_EQ(up.requests()[2].path, "/v1/chat/completions");
}

// The client asks for "short", which is found among the configured routes. The route supplies the
// address, and its upstream_model replaces the name in the body that is sent.
TEST_F(ForwardWalk, ConfiguredRouteSendsItsUpstreamModelName) {
  TestUpstream up;
  up.on("/v1/chat/completions", [](const RecordedRequest&) { return fx::chat_whole(); });
  Config config;
  RouteCfg route;
  route.name = "short";
  route.upstream_model = "vendor/long-name";
  route.base_url = up.url();
  config.models.routes.push_back(route);
  auto state = make_app_state(std::move(config));
  const ClientResponse response = forward(state, R"({"model":"short","tools":[{"type":"function",)"
                                                 R"("function":{"name":"f","parameters":{"anyOf":[)"
                                                 R"({"type":"object","properties":{"a":{}}}]}}}]})");
  EXPECT_EQ(response.answer.status, 200);
  const json sent = body_of(up.requests().at(0));
  EXPECT_EQ(sent["model"], "vendor/long-name");
  // Union schemas of the tools are flattened before sending.
  EXPECT_FALSE(sent["tools"][0]["function"]["parameters"].contains("anyOf"));
  // The top level held nothing but the union, so this "type" was taken over from its single
  // branch.
  EXPECT_EQ(sent["tools"][0]["function"]["parameters"]["type"], "object");
}

}  // namespace
}  // namespace tolvane
