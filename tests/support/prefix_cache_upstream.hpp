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
  explicit PrefixCacheUpstream(TestUpstream& upstream);

  // One entry per model request answered, in order.
  std::vector<PrefixCacheHit> hits() const;

  // The answer for one request (whole or streamed, chat or Anthropic form by path).
  ScriptedResponse answer(const RecordedRequest& request);

 private:
  struct Shared {
    PrefixCache cache;
    std::mutex mutex;
    std::vector<PrefixCacheHit> hits;  // guarded by mutex
  };
  static ScriptedResponse answer_with(Shared& shared, const RecordedRequest& request);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tolvane::testing
