#pragma once
// Shared state of model-assisted compression, created with the service state and reached by
// every request task through a reference-counted handle. Counters are atomics; each memory
// has its own mutex, never held across a network wait.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json_writer.hpp"

namespace tolvane {

// Remembered chunk scores: insertion-ordered, at most `capacity` keys.
class ScoreMemory {
 public:
  static constexpr std::size_t kCapacity = 512;

  std::optional<float> find(const std::string& key) const;
  void store(const std::string& key, float score);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  // State below is protected by mutex_.
  std::deque<std::string> order_;
  std::unordered_map<std::string, float> scores_;
};

// Remembered extraction results of recent requests, used only by the request pipeline:
// key (a request's "prompt_cache_key") -> (message fingerprint, message as sent) pairs.
class ExtractionMemory {
 public:
  static constexpr std::size_t kCapacity = 128;
  using Entries = std::vector<std::pair<std::string, Json>>;

  std::optional<Entries> find(const std::string& key) const;
  // A new key while 128 are held drops the key that arrived first; storing under a known key
  // replaces its list and keeps its place in the order.
  void store(const std::string& key, Entries entries);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  // State below is protected by mutex_.
  std::deque<std::string> order_;
  std::unordered_map<std::string, Entries> entries_;
};

struct LlmScorerState {
  ScoreMemory score_memory;
  ExtractionMemory extraction_memory;

  std::atomic<std::uint64_t> scored_chunks{0};
  std::atomic<std::uint64_t> model_calls{0};
  std::atomic<std::uint64_t> fallbacks{0};  // also raised by the pipeline on a failed extraction
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> saved_chars{0};
  std::atomic<std::uint64_t> scanned_chars{0};
  std::atomic<std::uint64_t> dropped_chars{0};
  std::atomic<std::uint64_t> kept_by_threshold{0};
  std::atomic<std::uint64_t> protected_code{0};
  std::atomic<std::uint64_t> protected_json{0};
  std::atomic<std::uint64_t> timeouts{0};
  std::atomic<std::uint64_t> latency_total_ms{0};
  std::atomic<std::uint64_t> latency_samples{0};
  std::atomic<std::uint64_t> model_fail_streak{0};
  std::atomic<std::int64_t> score_pause_until_ms{0};
};

using LlmScorerHandle = std::shared_ptr<LlmScorerState>;

}  // namespace tolvane
