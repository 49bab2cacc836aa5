#pragma once
// Shared pieces of the extraction tests that talk to real servers: the stand-in scoring
// server's files, a movable monotonic clock, the OpenAI-style scoring answer of the test
// upstream, and overlap counting of the requests it saw.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.hpp"
#include "compress/llm_scorer_state.hpp"
#include "compress/scoring_process.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace tolvane::test {

// A monotonic clock the test moves forward; the wall clock stays real.
struct MovableClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  ScorerClock clock() const {
    auto offset = offset_ms;
    return ScorerClock{now_millis, [offset] {
                         return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset->load());
                       }};
  }
  void advance(std::chrono::milliseconds by) const { offset_ms->fetch_add(by.count()); }
};

// The stand-in's model file holds its behaviour; rewriting it changes the running server.
inline std::filesystem::path write_stand_in_model(const TempDir& dir, const Json& behaviour,
                                                  const std::string& name = "stand-in.gguf") {
  return dir.write_file(name, write_json(behaviour));
}

// The command lines the stand-in was started with, one per start.
inline std::vector<Json> stand_in_runs(const std::filesystem::path& model) {
  std::vector<Json> runs;
  const std::string text = read_file_text(model.string() + ".runs");
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty()) runs.push_back(Json::parse(line));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return runs;
}

// The running scoring server's process id, -1 when none is running.
inline int scoring_child_pid(LlmScorerState& state) {
  std::lock_guard lock(state.server.child_mutex);
  return state.server.child ? state.server.child->pid() : -1;
}

// True when no process with that id is running (gone, or a zombie of someone else's).
inline bool process_gone(int pid) {
  const std::string stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

inline bool wait_process_gone(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return process_gone(pid);
}

// The stand-in's counts (completions, warmups, summaries, health, max_in_flight, prompts).
inline Json stand_in_stats(std::uint16_t port) {
  auto answer = testing::raw_request(port, testing::make_request("GET", "/stand-in/stats", {{"Host", "127.0.0.1"}}));
  if (!answer || answer->status != 200) return Json();
  return Json::parse(answer->body, nullptr, false);
}

// An OpenAI-style chat completion whose first token is `digit`, with log-probabilities.
inline ScriptedResponse api_score_answer(int digit, std::chrono::milliseconds delay = {}) {
  Json answer = {{"choices", Json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", std::to_string(digit)}}},
                                          {"logprobs",
                                           {{"content", Json::array({{{"token", std::to_string(digit)},
                                                                      {"logprob", -0.01},
                                                                      {"top_logprobs",
                                                                       Json::array({{{"token", std::to_string(digit)},
                                                                                     {"logprob", -0.01}}})}}})}}}}})}};
  ScriptedResponse r = ScriptedResponse::json(200, write_json(answer));
  r.head_delay = delay;
  return r;
}

// 9 when the chunk of the scoring prompt holds "NEEDLE" (tasks spell it in lower case).
inline int needle_digit(const RecordedRequest& request) {
  return request.body.find("NEEDLE") != std::string::npos ? 9 : 1;
}

// Waits until `ready` holds, for at most `limit`.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The most requests whose arrivals lie within `window` of each other (requests answered after
// a fixed delay overlap when they arrive within that delay).
inline std::size_t max_overlap(const std::vector<std::chrono::steady_clock::time_point>& arrivals,
                               std::chrono::milliseconds window) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    std::size_t n = 0;
    for (std::size_t j = 0; j <= i; ++j) {
      if (arrivals[i] - arrivals[j] < window) ++n;
    }
    best = std::max(best, n);
  }
  return best;
}

}  // namespace tolvane::test
