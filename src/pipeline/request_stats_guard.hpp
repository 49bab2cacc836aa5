#pragma once
// RequestStatsGuard: the statistics record of one forwarded request. It is counted exactly
// once, whichever path ends the request: `finish` with the usage found (a whole answer
// delivered, or a stream that reached its end), or the destructor without usage (the client
// went away, the upstream broke off, a body read failed). The destructor never throws.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cache_plan.hpp"
#include "common/json_writer.hpp"
#include "compress/text_compress.hpp"
#include "pipeline/usage.hpp"

namespace tolvane {

class StatsRecorder;

class RequestStatsGuard {
 public:
  // `plan` is the request's cache plan (its prepared_body may be left empty: the body is
  // carried separately); `model` and `provider` are those of the try whose answer is
  // delivered; `prepared_body` is the model body before any conversion. `recorder` defaults
  // to the process recorder.
  RequestStatsGuard(CompressionTotals summary, CachePlan plan, std::string model,
                    std::string provider, Json prepared_body, std::string inbound,
                    StatsRecorder* recorder = nullptr);
  ~RequestStatsGuard();

  RequestStatsGuard(RequestStatsGuard&& other) noexcept;
  RequestStatsGuard& operator=(RequestStatsGuard&&) = delete;
  RequestStatsGuard(const RequestStatsGuard&) = delete;
  RequestStatsGuard& operator=(const RequestStatsGuard&) = delete;

  // Records the request with its usage and writes the upstream cache log lines, unless it was
  // recorded already. Returns true when this call recorded it.
  bool finish(const std::optional<UsageRecord>& usage) noexcept;

  void add_answer_bytes(std::uint64_t n) { answer_bytes_ += n; }
  std::uint64_t answer_bytes() const { return answer_bytes_; }
  bool recorded() const { return recorded_.load(); }

  const CompressionTotals& summary() const { return summary_; }
  const CachePlan& plan() const { return plan_; }
  const std::string& model() const { return model_; }
  const std::string& provider() const { return provider_; }
  const Json& prepared_body() const { return prepared_body_; }
  const std::string& inbound() const { return inbound_; }

 private:
  CompressionTotals summary_;
  CachePlan plan_;
  std::string model_;
  std::string provider_;
  Json prepared_body_;
  std::string inbound_;
  std::uint64_t answer_bytes_ = 0;
  std::atomic<bool> recorded_{false};
  StatsRecorder* recorder_;
};

// End-of-stream hook of the stream-back task: records with the usage found in the stream.
void finish_stream_stats(RequestStatsGuard& guard, const std::optional<UsageRecord>& usage);

// Records without usage when the guard was not recorded yet (what the destructor does).
void record_request_on_drop(RequestStatsGuard& guard);

// The per-answer log lines (level, text) of compression and upstream cache use.
std::vector<std::pair<std::string_view, std::string>> upstream_cache_log_lines(
    const CompressionTotals& summary, const CachePlan& plan,
    const std::optional<UsageRecord>& usage, std::uint64_t answer_bytes,
    const Json& prepared_body, std::string_view inbound);

// Writes those lines to the service log.
void log_upstream_cache_use(const RequestStatsGuard& guard, const std::optional<UsageRecord>& usage,
                            std::uint64_t answer_bytes, const Json& prepared_body,
                            std::string_view inbound);

}  // namespace tolvane
