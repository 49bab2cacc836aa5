#pragma once
// A provider's prompt cache, simulated on the test upstream: every model request is compared
// with all earlier ones, and the answer's usage reports as cached the tokens of the longest
// byte-identical prefix. End-to-end tests use it to see whether shaping makes caches hit.
//
//   TestUpstream up;
//   PrefixCacheUpstream cache(up);        // serves "/v1/chat/completions" and "/v1/messages"
//   ... send requests through the gateway to up.url() ...
//   EXPECT_GT(cache.hits().back().cached_tokens, 0u);
//
// The prompt is the compact JSON of "tools", "system", "instructions" and then each message,
// in that order; a token is four bytes of it. Real providers cache in larger steps (and
// Anthropic only at cache_control marks); this model keeps the one property tests rely on:
// a changed byte ends the cached prefix.
//
// With `PrefixCacheRules::provider` it counts closer to how the providers bill (tokens are
// characters / 4 of the prompt text):
// - "/v1/messages": the prompt is the tools, the system blocks and the message blocks, with
//   "cache_control" taken out and a string content read as one text block. Each request writes
//   a cache entry at the end of every block that carries "cache_control"; a later request reads
//   the longest entry it repeats that was written at one of its own breakpoints or at one of
//   the 20 block ends before one (the provider's look-back), never past its last breakpoint. Tokens after the read up to the last breakpoint are reported as written, split
//   by the TTL of the breakpoint that ends them ("cache_creation" with
//   "ephemeral_5m_input_tokens" and "ephemeral_1h_input_tokens", as the provider reports).
// - "/v1/chat/completions" and "/v1/responses": the longest byte-identical prefix among the
//   earlier prompts with the same "prompt_cache_key" (none counts as one key of its own), and
//   only when both the prompt and that prefix reach 1,024 tokens.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "test_upstream.hpp"

namespace tolvane::testing {

struct PrefixCacheHit {
  std::string path;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t written_tokens = 0;  // Anthropic cache writes (provider rules only)
  std::uint64_t written_5m = 0;      // the part of them written for five minutes
  std::uint64_t written_1h = 0;      // and for one hour
};

enum class PrefixCacheRules {
  any_prefix,  // every byte-identical prefix counts, a token is four bytes
  provider,    // breakpoints for Anthropic, 1,024-token minimum and key for OpenAI
};

// A prompt as the provider rules see it: its text, the byte offsets where cache entries end
// (Anthropic breakpoints), and the cache key (OpenAI).
struct ProviderPrompt {
  std::string text;
  std::vector<std::size_t> breakpoints;
  std::vector<bool> one_hour;  // per breakpoint: its marker asked for "ttl":"1h"
  std::vector<std::size_t> block_ends;  // byte offsets where each block ends
  std::string key;
};

ProviderPrompt anthropic_prompt(const Json& body);
ProviderPrompt openai_prompt(const Json& body);

// The provider-rule caches, without sockets. Thread-safe.
class ProviderPrefixCache {
 public:
  static constexpr std::uint64_t kOpenAiMinTokens = 1024;
  static constexpr std::ptrdiff_t kLookbackBlocks = 20;

  PrefixCacheHit observe_anthropic(const ProviderPrompt& prompt);
  PrefixCacheHit observe_openai(const ProviderPrompt& prompt);

 private:
  mutable std::mutex mutex_;
  std::vector<ProviderPrompt> anthropic_seen_;  // guarded by mutex_
  std::vector<ProviderPrompt> openai_seen_;     // guarded by mutex_
};

// The prompt of a request body, block by block.
std::vector<std::string> prompt_blocks(const Json& body);

// The cache itself, without sockets. Thread-safe.
class PrefixCache {
 public:
  // Measures the prompt against every earlier one, then remembers it.
  PrefixCacheHit observe(const std::vector<std::string>& blocks);

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> seen_;  // guarded by mutex_
};

class PrefixCacheUpstream {
 public:
  explicit PrefixCacheUpstream(TestUpstream& upstream,
                               PrefixCacheRules rules = PrefixCacheRules::any_prefix);

  // One entry per model request answered, in order.
  std::vector<PrefixCacheHit> hits() const;

  // The answer for one request (whole or streamed, chat or Anthropic form by path).
  ScriptedResponse answer(const RecordedRequest& request);

  // Answers as an agent's model would: each answer asks for the next of these shell commands
  // as a tool call (chosen by the number of tool results the request already holds), then
  // ends with a text. Without a script every answer is the text "ok".
  void set_agent_script(std::vector<std::string> commands);

 private:
  struct Shared {
    PrefixCacheRules rules = PrefixCacheRules::any_prefix;
    PrefixCache cache;
    ProviderPrefixCache provider;
    std::mutex mutex;
    std::vector<PrefixCacheHit> hits;  // guarded by mutex
    std::vector<std::string> script;   // guarded by mutex
  };
  static ScriptedResponse answer_with(Shared& shared, const RecordedRequest& request);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tolvane::testing
