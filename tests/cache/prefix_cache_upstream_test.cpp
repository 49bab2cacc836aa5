// The prefix-cache mode of the test upstream, and what it shows of shaping: shaped turns of a
// conversation hit the simulated cache where the raw client bodies miss it.
#include <gtest/gtest.h>

#include "cache/shaping.hpp"
#include "cache_test_util.hpp"
#include "support/prefix_cache_upstream.hpp"
#include "support/raw_http.hpp"

namespace tolvane {
namespace {

using testing::PrefixCache;
using testing::PrefixCacheUpstream;

// Checks a simulated prompt cache at three levels: the prefix matcher alone, the upstream that
// reports its counts over HTTP, and a conversation sent both raw and shaped. Prompts are cut into
// blocks of bytes, matched against the earlier ones and recorded, so the order of calls within a
// test decides the expected numbers. The last test gives raw and shaped bodies an upstream each,
// so that neither can hit prompts of the other.
TEST(PrefixCache, CountsTheLongestBytePrefixOfAnyEarlierPrompt) {
  PrefixCache cache;
  struct Case {
    std::vector<std::string> blocks;
    std::uint64_t prompt;
    std::uint64_t cached;
  };
  // Rows run in order against one cache, each adding its prompt for those after it. Four bytes
  // make a token, rounded down: the changed row shares 8 + 4 = 12 bytes with earlier prompts,
  // giving 3. The last row has 25 bytes, so 6 tokens, and matches all 24 bytes of the third row,
  // not the shorter match with the row just before.
  const std::vector<Case> cases = {
      {{"aaaaaaaa", "bbbbbbbb"}, 4, 0},                // nothing seen yet
      {{"aaaaaaaa", "bbbbbbbb"}, 4, 4},                // the same again: all of it
      {{"aaaaaaaa", "bbbbbbbb", "cccccccc"}, 6, 4},    // appended
      {{"aaaaaaaa", "bbbbXbbb", "cccccccc"}, 6, 3},    // a changed byte ends the prefix
      {{"zzzzzzzz"}, 2, 0},                            // unrelated
      {{"aaaaaaaa", "bbbbbbbb", "cccccccc", "d"}, 6, 6},  // best of all earlier prompts
  };
  for (const Case& c : cases) {
    const testing::PrefixCacheHit hit = cache.observe(c.blocks);
    EXPECT_EQ(hit.prompt_tokens, c.prompt);
    EXPECT_EQ(hit.cached_tokens, c.cached);
  }
}

TEST(PrefixCache, PromptBlocksFollowTheProviderOrder) {
  const Json body = Json::parse(
      R"({"model":"m","system":"s","tools":[{"name":"t"}],"messages":[{"role":"user","content":"a"}],"stream":true})");
  // Tools come first and messages last, whatever their order in the body. Members such as model
  // and stream are left out, so switching streaming on does not break a prefix.
  EXPECT_EQ(testing::prompt_blocks(body),
            (std::vector<std::string>{R"([{"name":"t"}])", R"("s")", R"({"content":"a","role":"user"})"}));
}

std::optional<testing::RawResponse> post(const TestUpstream& upstream, const std::string& path,
                                         const Json& body) {
  return testing::raw_request(
      upstream.port(), testing::make_request("POST", path, {{"Content-Type", "application/json"}},
                                             write_json(body)));
}

TEST(PrefixCacheUpstream, AnswersWithCachedTokensInBothProtocols) {
  TestUpstream upstream;
  PrefixCacheUpstream cache(upstream);
  const Json chat = Json::parse(R"({"model":"m","messages":[{"role":"user","content":"hello there, upstream"}]})");
  // This first request only fills the cache; the identical second one must then report its whole
  // prompt as cached.
  ASSERT_TRUE(post(upstream, "/v1/chat/completions", chat));
  const auto second = post(upstream, "/v1/chat/completions", chat);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  const Json usage = Json::parse(second->body)["usage"];
  EXPECT_GT(usage["prompt_tokens"].get<int>(), 0);
  EXPECT_EQ(usage["prompt_tokens_details"]["cached_tokens"], usage["prompt_tokens"]);

  const Json anthropic = Json::parse(
      R"({"model":"m","max_tokens":5,"system":"s","messages":[{"role":"user","content":"hello there, upstream"}]})");
  const auto whole = post(upstream, "/v1/messages", anthropic);
  ASSERT_TRUE(whole);
  const Json answer = Json::parse(whole->body);
  EXPECT_EQ(answer["type"], "message");
  EXPECT_EQ(answer["usage"]["cache_read_input_tokens"], 0);  // "system" comes first: no prefix

  Json streamed = chat;
  streamed["stream"] = true;
  // Asks for usage in the stream, which the search for cached_tokens below relies on.
  streamed["stream_options"] = {{"include_usage", true}};
  const auto stream = post(upstream, "/v1/chat/completions", streamed);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->header("Content-Type"), "text/event-stream");
  const std::string& text = stream->body;
  EXPECT_NE(text.find("\"cached_tokens\":"), std::string::npos);
  // The closing event is 14 characters long: 6 for "data: ", 6 for "[DONE]" and 2 newlines.
  EXPECT_EQ(text.substr(text.size() - 14), "data: [DONE]\n\n");

  const auto refused = testing::raw_request(
      upstream.port(), testing::make_request("POST", "/v1/messages", {{"Content-Type", "application/json"}}, "[1]"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  // Two plain chats, one message request and one stream make four; the body refused with 400 is
  // not recorded. Index 2 is the message request because hits are kept in order of arrival.
  ASSERT_EQ(cache.hits().size(), 4u);
  EXPECT_EQ(cache.hits()[2].path, "/v1/messages");
}

TEST(PrefixCacheUpstream, ShapedTurnsHitWhereRawTurnsMiss) {
  testing::ManualClock clock;
  CacheCfg settings;
  settings.volatile_.mode = "tail";
  const CacheLayerHandle layer = testing::make_layer(settings, clock);
  TestUpstream raw_upstream;
  PrefixCacheUpstream raw_cache(raw_upstream);
  TestUpstream shaped_upstream;
  PrefixCacheUpstream shaped_cache(shaped_upstream);

  Json messages = Json::array();
  for (int turn = 0; turn < 8; ++turn) {
    Json body = {{"model", "m"},
                 {"messages", Json::array({{{"role", "system"},
                                            {"content", "Current time: 2024-05-01 10:0" + std::to_string(turn) +
                                                            "\nYou are a careful assistant."}}})}};
    // The question joins the history before the body is built and the answer only after both
    // posts, so each turn ends with a new question and repeats all earlier exchanges.
    messages.push_back({{"role", "user"}, {"content", "question number " + std::to_string(turn)}});
    for (const Json& message : messages) body["messages"].push_back(message);
    ASSERT_TRUE(post(raw_upstream, "/v1/chat/completions", body));
    // The same layer and namespace serve all turns, so shaping can recognise each body as a
    // continuation of the stored conversation.
    const CachePlan plan = shape_prompt_cache(*layer, body, "ns", {});
    ASSERT_TRUE(post(shaped_upstream, "/v1/chat/completions", plan.prepared_body));
    messages.push_back({{"role", "assistant"}, {"content", "answer number " + std::to_string(turn)}});
  }
  const auto raw = raw_cache.hits();
  const auto shaped = shaped_cache.hits();
  ASSERT_EQ(shaped.size(), 8u);
  // Turn 0 has nothing to hit, so checks start at 1. Raw bodies agree for 41 bytes, 12 up to the
  // opening quote of the content and 29 up to the changing minute digit, which makes 10 tokens and
  // stays under the limit of 12.
  for (std::size_t turn = 1; turn < shaped.size(); ++turn) {
    // The time line sits inside the first message: raw bodies share only the bytes before it.
    EXPECT_LT(raw[turn].cached_tokens, 12u) << turn;
    // Shaped bodies share everything but the last question and the moved time line.
    EXPECT_GT(shaped[turn].cached_tokens, raw[turn].cached_tokens) << turn;
    EXPECT_GT(shaped[turn].cached_tokens, shaped[turn - 1].cached_tokens) << turn;
    // Early turns are exempt because the uncached end is large beside a short history. Multiplying
    // both sides keeps the 60 percent test in integers: 60 cached of 100 just passes.
    if (turn >= 4) {
      EXPECT_GE(shaped[turn].cached_tokens * 100, shaped[turn].prompt_tokens * 60) << turn;
    }
  }
}

}  // namespace
}  // namespace tolvane
