#pragma once
// Shared state of model-assisted compression, created with the service state and reached by
// every request task through a reference-counted handle. Counters are atomics; each memory
// has its own mutex, never held across a network wait.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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

// The clocks of the scorer: wall-clock milliseconds for the pause, a monotonic instant for the
// scoring server's timings. Tests replace them before first use to move time without sleeping.
struct ScorerClock {
  std::function<std::int64_t()> wall_ms;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
};
ScorerClock system_scorer_clock();

// Wall-clock milliseconds since the Unix epoch; 0 before 1970.
std::int64_t now_millis();

class ScoringProcess;

// The local scoring server handle. Each field has its own lock or is atomic; no two locks are
// held together except `last_start` with `last_error` (back-off test) and `child` with the
// process-wide job slot (stop).
struct LlamaServer {
  using Instant = std::chrono::steady_clock::time_point;

  // Shared with the warm-up task, which may outlive a stop.
  std::shared_ptr<std::atomic<bool>> warmed = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> warmup_started{false};

  std::mutex known_base_mutex;
  std::string known_base;  // guarded by known_base_mutex

  std::mutex child_mutex;
  std::shared_ptr<ScoringProcess> child;  // guarded by child_mutex

  std::mutex last_used_mutex;
  Instant last_used;  // guarded by last_used_mutex

  std::mutex last_start_mutex;
  std::optional<Instant> last_start;  // guarded by last_start_mutex

  std::mutex last_error_mutex;
  std::optional<std::string> last_error;  // guarded by last_error_mutex

  std::mutex probe_mutex;
  std::optional<Instant> last_probe_failure;  // guarded by probe_mutex
};

struct LlmScorerState {
  LlmScorerState();
  explicit LlmScorerState(ScorerClock clock);
  // Stops the scoring server this state started.
  ~LlmScorerState();
  LlmScorerState(const LlmScorerState&) = delete;
  LlmScorerState& operator=(const LlmScorerState&) = delete;

  const ScorerClock clock;
  LlamaServer server;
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

// Counts one scoring failure; the second in a row pauses model scoring for 60 s with one
// WARNING, every further one pushes the end of the pause to 60 s after itself.
void record_scoring_failure(LlmScorerState& state);
// A score was obtained: the streak and the pause end.
void reset_scoring_failures(LlmScorerState& state);
// Milliseconds of pause left; 0 when none.
std::int64_t scoring_pause_left_ms(const LlmScorerState& state);

// The "llm_stats" object of the compression view. `server_running` is passed in because
// asking it reaps an exited child.
Json llm_stats_json(const LlmScorerState& state, bool server_running);

}  // namespace tolvane
