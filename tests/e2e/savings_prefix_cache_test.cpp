// The provider rules of the prefix-cache upstream: Anthropic reads only up to cache_control
// breakpoints, OpenAI caches only from 1,024 tokens up and per prompt_cache_key.
#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "common/unicode.hpp"
#include "support/prefix_cache_upstream.hpp"
#include "support/raw_http.hpp"

namespace tolvane {
namespace {

using testing::PrefixCacheRules;
using testing::PrefixCacheUpstream;
using testing::ProviderPrefixCache;

const Json kMark = {{"type", "ephemeral"}};
const Json kHourMark = {{"ttl", "1h"}, {"type", "ephemeral"}};

Json text_block(const std::string& text, bool marked, bool one_hour = false) {
  Json block = {{"type", "text"}, {"text", text}};
  if (marked) block["cache_control"] = one_hour ? kHourMark : kMark;
  return block;
}

// An Anthropic body: a 4,000-character system prompt and the given user texts; the
// breakpoints sit where `marks` says (index into the messages, -1 for the system prompt),
// those in `hour_marks` with a one-hour TTL.
Json anthropic_body(const std::vector<std::string>& users, const std::vector<int>& marks,
                    const std::vector<int>& hour_marks = {}) {
  auto in = [](const std::vector<int>& list, int index) {
    return std::find(list.begin(), list.end(), index) != list.end();
  };
  auto block = [&](const std::string& text, int index) {
    return text_block(text, in(marks, index) || in(hour_marks, index), in(hour_marks, index));
  };
  Json body = {{"model", "m"}, {"max_tokens", 5}};
  body["system"] = Json::array({block(std::string(4000, 's'), -1)});
  body["messages"] = Json::array();
  for (std::size_t i = 0; i < users.size(); ++i) {
    body["messages"].push_back({{"role", i % 2 == 0 ? "user" : "assistant"},
                                {"content", Json::array({block(users[i], static_cast<int>(i))})}});
  }
  return body;
}

TEST(ProviderPrefixCache, AnthropicReadsOnlyEntriesWrittenAtBreakpoints) {
  const std::string a(800, 'a');
  const std::string b(800, 'b');
  const std::string c(800, 'c');
  struct Step {
    const char* name;
    Json body;
    bool read_none;           // no cache read at all
    bool read_through_first;  // the read ends after the first message
  };
  const std::vector<Step> steps = {
      // Nothing written yet.
      {"cold", anthropic_body({a, b}, {-1, 1}), true, false},
      // Same prefix, but no breakpoint of its own: nothing can be read.
      {"unmarked", anthropic_body({a, b, c}, {}), true, false},
      // Its last breakpoint is the system prompt: read stops there, not at the longer match.
      {"system only", anthropic_body({a, b, c}, {-1}), false, false},
      // The entry at the end of message 1 (written by "cold") is found looking back from the
      // breakpoint at message 2.
      {"appended", anthropic_body({a, b, c}, {-1, 2}), false, true},
  };
  ProviderPrefixCache cache;
  std::vector<testing::PrefixCacheHit> hits;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto prompt = testing::anthropic_prompt(step.body);
    const auto hit = cache.observe_anthropic(prompt);
    hits.push_back(hit);
    if (step.read_none) {
      EXPECT_EQ(hit.cached_tokens, 0u);
    } else {
      EXPECT_GE(hit.cached_tokens, 1000u);  // the system prompt at least
    }
    if (step.read_through_first) {
      EXPECT_GE(hit.cached_tokens, (4000u + 1600u) / 4);
      EXPECT_LT(hit.cached_tokens, (4000u + 2400u) / 4);  // the new third message is written
      EXPECT_GT(hit.written_tokens, 190u);
    }
    EXPECT_LE(hit.cached_tokens + hit.written_tokens, hit.prompt_tokens);
  }
  EXPECT_LT(hits[2].cached_tokens, hits[3].cached_tokens);
}

// The look-back from a breakpoint spans 20 blocks: an entry further back is not found.
TEST(ProviderPrefixCache, AnthropicLooksBackTwentyBlocks) {
  struct Case {
    std::size_t added;  // blocks after the written entry
    bool reads_entry;
  };
  for (const Case& c : {Case{19, true}, Case{20, true}, Case{21, false}}) {
    std::vector<std::string> users = {std::string(800, 'a')};
    ProviderPrefixCache cache;
    cache.observe_anthropic(testing::anthropic_prompt(anthropic_body(users, {0})));
    for (std::size_t i = 0; i < c.added; ++i) users.push_back("turn " + std::to_string(i));
    const int last = static_cast<int>(users.size()) - 1;
    const auto hit = cache.observe_anthropic(testing::anthropic_prompt(anthropic_body(users, {last})));
    EXPECT_EQ(hit.cached_tokens > 0, c.reads_entry) << c.added;
  }
}

TEST(ProviderPrefixCache, AnthropicIgnoresMarkersAndStringFormInTheComparedBytes) {
  // Turn 1 sends its first message as a string and marks the answer; turn 2 sends that message
  // as a block, marks the answer with another TTL and marks its new last one: the provider sees
  // the same tokens up to the answer, so it reads there.
  Json first = {{"model", "m"}, {"system", std::string(4000, 's')},
                {"messages", Json::array({{{"role", "user"}, {"content", std::string(800, 'q')}},
                                          {{"role", "assistant"}, {"content", Json::array({text_block("ok", true)})}}})}};
  Json second = first;
  second["messages"][0]["content"] = Json::array({text_block(std::string(800, 'q'), false)});
  second["messages"][1]["content"] = Json::array({text_block("ok", true, true)});
  second["messages"].push_back({{"role", "user"}, {"content", Json::array({text_block("next", true)})}});
  ProviderPrefixCache cache;
  cache.observe_anthropic(testing::anthropic_prompt(first));
  const auto hit = cache.observe_anthropic(testing::anthropic_prompt(second));
  EXPECT_GE(hit.cached_tokens, 1200u);
}

// Writes are split by the TTL of the breakpoint that ends them, as the provider reports them.
TEST(ProviderPrefixCache, AnthropicWritesAreSplitByTtl) {
  const std::string a(800, 'a');
  const std::string b(800, 'b');
  // Tokens of the prompt up to the end of message `last` (-1: the system prompt, -2: nothing).
  auto tokens_to = [](const Json& body, int last) -> std::uint64_t {
    if (last == -2) return 0;
    Json cut = body;
    cut["messages"] = Json::array();
    for (int i = 0; i <= last; ++i) cut["messages"].push_back(body["messages"][static_cast<std::size_t>(i)]);
    return char_count(testing::anthropic_prompt(cut).text) / 4;
  };
  struct Span {
    int from, to;
  };
  struct Step {
    const char* name;
    Json body;
    int read_to;
    Span one_hour, five_minutes;
  };
  const std::vector<Step> steps = {
      {"five minutes", anthropic_body({a}, {-1, 0}), -2, {-2, -2}, {-2, 0}},
      {"read looking back, the rest five minutes", anthropic_body({a, b}, {1}, {-1}), 0, {0, 0}, {0, 1}},
      {"read looking back, the rest one hour", anthropic_body({a, b, a}, {}, {-1, 0, 2}), 1, {1, 2}, {2, 2}},
      {"one hour, then five minutes", anthropic_body({a, b, a, b, a}, {2, 4}, {3}), 2, {2, 3}, {3, 4}},
  };
  ProviderPrefixCache cache;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto hit = cache.observe_anthropic(testing::anthropic_prompt(step.body));
    auto span = [&](Span s) { return tokens_to(step.body, s.to) - tokens_to(step.body, s.from); };
    EXPECT_EQ(hit.cached_tokens, tokens_to(step.body, step.read_to));
    EXPECT_EQ(hit.written_1h, span(step.one_hour));
    EXPECT_EQ(hit.written_5m, span(step.five_minutes));
    EXPECT_EQ(hit.written_tokens, hit.written_5m + hit.written_1h);
  }
}

Json chat_body(std::size_t chars, const std::string& tail, const std::string& key) {
  Json body = {{"model", "m"},
               {"messages", Json::array({{{"role", "system"}, {"content", std::string(chars, 'x')}},
                                         {{"role", "user"}, {"content", tail}}})}};
  if (!key.empty()) body["prompt_cache_key"] = key;
  return body;
}

TEST(ProviderPrefixCache, OpenAiCachesFromTheMinimumAndPerKey) {
  struct Step {
    const char* name;
    Json body;
    bool hits;
  };
  const std::vector<Step> steps = {
      {"short first", chat_body(2000, "a", ""), false},
      {"short again: below 1,024 tokens", chat_body(2000, "b", ""), false},
      {"long first", chat_body(6000, "a", ""), false},
      {"long again", chat_body(6000, "b", ""), true},
      {"long under a new key", chat_body(6000, "c", "k1"), false},
      {"long under that key", chat_body(6000, "d", "k1"), true},
      // A shared prefix of only 2,000 characters (500 tokens) with anything seen.
      {"long, short common prefix", chat_body(2000, std::string(6000, 'y'), "k1"), false},
  };
  ProviderPrefixCache cache;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto hit = cache.observe_openai(testing::openai_prompt(step.body));
    if (step.hits) {
      EXPECT_GE(hit.cached_tokens, ProviderPrefixCache::kOpenAiMinTokens);
      EXPECT_LE(hit.cached_tokens, hit.prompt_tokens);
      EXPECT_GE(hit.cached_tokens + 10, hit.prompt_tokens);
    } else {
      EXPECT_EQ(hit.cached_tokens, 0u);
    }
  }
}

TEST(ProviderPrefixCache, TokensAreCharactersNotBytes) {
  ProviderPrefixCache cache;
  // 3,000 three-byte characters: 750 tokens, below the minimum although 9,000 bytes.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\xe4\xb8\xad";
  Json body = {{"model", "m"}, {"messages", Json::array({{{"role", "user"}, {"content", wide}}})}};
  cache.observe_openai(testing::openai_prompt(body));
  const auto hit = cache.observe_openai(testing::openai_prompt(body));
  EXPECT_LT(hit.prompt_tokens, 800u);
  EXPECT_EQ(hit.cached_tokens, 0u);
}

std::optional<testing::RawResponse> post(const TestUpstream& upstream, const std::string& path,
                                         const Json& body) {
  return testing::raw_request(
      upstream.port(), testing::make_request("POST", path, {{"Content-Type", "application/json"}},
                                             write_json(body)));
}

TEST(ProviderPrefixCacheUpstream, ReportsUsageInEachProtocolsForm) {
  TestUpstream upstream;
  PrefixCacheUpstream cache(upstream, PrefixCacheRules::provider);

  const Json anthropic = anthropic_body({std::string(800, 'a')}, {-1, 0});
  ASSERT_TRUE(post(upstream, "/v1/messages", anthropic));
  const auto second = post(upstream, "/v1/messages", anthropic);
  ASSERT_TRUE(second);
  const Json usage = Json::parse(second->body)["usage"];
  EXPECT_GT(usage["cache_read_input_tokens"].get<int>(), 1000);
  EXPECT_EQ(usage["cache_creation_input_tokens"], 0);
  EXPECT_EQ(usage["cache_creation"], (Json{{"ephemeral_1h_input_tokens", 0}, {"ephemeral_5m_input_tokens", 0}}));
  EXPECT_LT(usage["input_tokens"].get<int>(), 20);

  Json responses = {{"model", "m"}, {"instructions", std::string(6000, 'i')}, {"input", "hi"}};
  ASSERT_TRUE(post(upstream, "/v1/responses", responses));
  responses["stream"] = true;
  const auto streamed = post(upstream, "/v1/responses", responses);
  ASSERT_TRUE(streamed);
  EXPECT_NE(streamed->body.find("event: response.completed"), std::string::npos);
  const auto hits = cache.hits();
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[3].path, "/v1/responses");
  EXPECT_GE(hits[3].cached_tokens, 1024u);
  EXPECT_NE(streamed->body.find("\"cached_tokens\":" + std::to_string(hits[3].cached_tokens)),
            std::string::npos);
}

}  // namespace
}  // namespace tolvane
