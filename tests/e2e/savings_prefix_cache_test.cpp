// The provider rules of the prefix-cache upstream: Anthropic reads only up to cache_control
// breakpoints, OpenAI caches only from 1,024 tokens up and per prompt_cache_key.
#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "support/prefix_cache_upstream.hpp"
#include "support/raw_http.hpp"

namespace tolvane {
namespace {

using testing::PrefixCacheRules;
using testing::PrefixCacheUpstream;
using testing::ProviderPrefixCache;

const Json kMark = {{"type", "ephemeral"}};

Json text_block(const std::string& text, bool marked) {
  Json block = {{"type", "text"}, {"text", text}};
  if (marked) block["cache_control"] = kMark;
  return block;
}

// An Anthropic body: a 4,000-character system prompt and the given user texts; the
// breakpoints sit where `marks` says (index into the messages, -1 for the system prompt).
Json anthropic_body(const std::vector<std::string>& users, const std::vector<int>& marks) {
  auto marked = [&](int index) { return std::find(marks.begin(), marks.end(), index) != marks.end(); };
  Json body = {{"model", "m"}, {"max_tokens", 5}};
  body["system"] = Json::array({text_block(std::string(4000, 's'), marked(-1))});
  body["messages"] = Json::array();
  for (std::size_t i = 0; i < users.size(); ++i) {
    body["messages"].push_back(
        {{"role", i % 2 == 0 ? "user" : "assistant"},
         {"content", Json::array({text_block(users[i], marked(static_cast<int>(i)))})}});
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
      // The entry at the end of message 1 (written by "cold") is read.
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

TEST(ProviderPrefixCache, AnthropicIgnoresMarkersAndStringFormInTheComparedBytes) {
  // Turn 1 marks its last message (a string turned into a block); turn 2 sends it as a plain
  // string and marks the new last one: the provider sees the same tokens, so it reads.
  Json first = {{"model", "m"}, {"system", std::string(4000, 's')},
                {"messages", Json::array({{{"role", "user"},
                                           {"content", Json::array({text_block(std::string(800, 'q'), true)})}}})}};
  Json second = first;
  second["messages"][0]["content"] = std::string(800, 'q');
  second["messages"].push_back({{"role", "assistant"}, {"content", "ok"}});
  second["messages"].push_back({{"role", "user"}, {"content", Json::array({text_block("next", true)})}});
  ProviderPrefixCache cache;
  cache.observe_anthropic(testing::anthropic_prompt(first));
  const auto hit = cache.observe_anthropic(testing::anthropic_prompt(second));
  EXPECT_GE(hit.cached_tokens, 1200u);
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
