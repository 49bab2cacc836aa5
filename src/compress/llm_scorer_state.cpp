/*
 * Implements the state that scoring requests share: a failure streak with its pause, the counters
 * behind the stats view, and two bounded memories. Failures and successes move the streak and the
 * pause end through atomics, so no lock is taken for them. Each memory pairs a map with a queue of
 * keys in arrival order and changes both under one lock.
 */
#include "compress/llm_scorer_state.hpp"

#include <algorithm>

#include "compress/llama_server.hpp"
#include "config/service_log.hpp"

namespace tolvane {

namespace {

// The warning prints this divided by 1000, so keep it a whole number of seconds.
constexpr std::int64_t kPauseMs = 60000;

}  // namespace

std::int64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

ScorerClock system_scorer_clock() { return ScorerClock{now_millis, [] { return std::chrono::steady_clock::now(); }}; }

LlmScorerState::LlmScorerState() : LlmScorerState(system_scorer_clock()) {}

// The body reads the member clock, since the parameter has been moved from. No lock is needed
// while no other thread can reach the object.
LlmScorerState::LlmScorerState(ScorerClock c) : clock(std::move(c)) { server.last_used = clock.monotonic(); }

LlmScorerState::~LlmScorerState() { stop_llama_server(server); }

// Failures at 100000 and 110000 ms set the pause end to 170000 and warn; one at 130000 moves it to
// 190000 silently. The streak outlives the pause, so a single failure at 200000 pauses and warns
// again.
void record_scoring_failure(LlmScorerState& state) {
  const std::uint64_t streak = state.model_fail_streak.fetch_add(1) + 1;
  if (streak < 2) return;
  const std::int64_t until = state.clock.wall_ms() + kPauseMs;
  const std::int64_t old = state.score_pause_until_ms.exchange(until);
  if (old > state.clock.wall_ms()) return;  // a running pause was only pushed forward
  log_warning("LLM 打分连续 " + std::to_string(streak) + " 次零成功（超时或调用失败），暂停 " +
              std::to_string(kPauseMs / 1000) + "s；期间退回词法抽取");
}

void reset_scoring_failures(LlmScorerState& state) {
  state.model_fail_streak.store(0);
  state.score_pause_until_ms.store(0);
}

std::int64_t scoring_pause_left_ms(const LlmScorerState& state) {
  const std::int64_t left = state.score_pause_until_ms.load() - state.clock.wall_ms();
  return left > 0 ? left : 0;
}

Json llm_stats_json(const LlmScorerState& state, bool server_running) {
  // Read once, so the zero test and the divisor are the same value. The latency figure is a
  // whole-number mean: 900 ms over 4 samples gives 225.
  const std::uint64_t samples = state.latency_samples.load();
  return Json{{"scored_chunks", state.scored_chunks.load()},
              {"model_calls", state.model_calls.load()},
              {"fallbacks", state.fallbacks.load()},
              {"requests", state.requests.load()},
              {"saved_chars", state.saved_chars.load()},
              {"scanned_chars", state.scanned_chars.load()},
              {"dropped_chars", state.dropped_chars.load()},
              {"kept_by_threshold", state.kept_by_threshold.load()},
              {"protected_code", state.protected_code.load()},
              {"protected_json", state.protected_json.load()},
              {"timeouts", state.timeouts.load()},
              {"latency_ms_p50", state.latency_total_ms.load() / (samples == 0 ? 1 : samples)},
              {"server_running", server_running},
              {"server_warmed", state.server.warmed->load()},
              {"model_fail_streak", state.model_fail_streak.load()},
              {"score_skip_ms", scoring_pause_left_ms(state)}};
}

// A lookup does not renew a key's place, so a often-read score is still dropped in arrival order.
std::optional<float> ScoreMemory::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = scores_.find(key);
  if (it == scores_.end()) return std::nullopt;
  return it->second;
}

void ScoreMemory::store(const std::string& key, float score) {
  std::lock_guard lock(mutex_);
  // A known key is updated in place; queueing it twice would let its older entry evict it early.
  auto it = scores_.find(key);
  if (it != scores_.end()) {
    it->second = score;
    return;
  }
  // Room is made before inserting, so the map never exceeds the capacity; the empty test keeps
  // front() off an empty queue.
  while (scores_.size() >= kCapacity && !order_.empty()) {
    scores_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  scores_.emplace(key, score);
}

std::size_t ScoreMemory::size() const {
  std::lock_guard lock(mutex_);
  return scores_.size();
}

// Returns a copy made under the lock, so a later store cannot change the list the caller holds.
std::optional<ExtractionMemory::Entries> ExtractionMemory::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ExtractionMemory::store(const std::string& key, Entries entries) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second = std::move(entries);  // keeps its place in the arrival order
    return;
  }
  while (entries_.size() >= kCapacity && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  entries_.emplace(key, std::move(entries));
}

std::size_t ExtractionMemory::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tolvane
