/*
 * Claims one forwarded request for the statistics at whichever comes first: a call of finish with
 * the usage found, or destruction of the guard without usage. Both ways end in finish, where an
 * atomic exchange on recorded_ lets a single caller through to the recorder and then to the log.
 * Moving a guard hands this duty over together with the data, so the emptied source stays silent
 * when it is destroyed.
 */
#include "pipeline/request_stats_guard.hpp"

#include <exception>

#include "common/unix_time.hpp"
#include "config/service_log.hpp"
#include "pipeline/stats_recorder.hpp"

namespace tolvane {

// A null recorder becomes the process-wide one here, so finish can use recorder_ unchecked. Only
// the address is kept: a recorder passed in must outlive the guard.
RequestStatsGuard::RequestStatsGuard(CompressionTotals summary, CachePlan plan, std::string model,
                                     std::string provider, Json prepared_body,
                                     std::string inbound, StatsRecorder* recorder)
    : summary_(std::move(summary)),
      plan_(std::move(plan)),
      model_(std::move(model)),
      provider_(std::move(provider)),
      prepared_body_(std::move(prepared_body)),
      inbound_(std::move(inbound)),
      recorder_(recorder != nullptr ? recorder : &process_stats_recorder()) {}

RequestStatsGuard::RequestStatsGuard(RequestStatsGuard&& other) noexcept
    : summary_(std::move(other.summary_)),
      plan_(std::move(other.plan_)),
      model_(std::move(other.model_)),
      provider_(std::move(other.provider_)),
      prepared_body_(std::move(other.prepared_body_)),
      inbound_(std::move(other.inbound_)),
      answer_bytes_(other.answer_bytes_),
      recorded_(other.recorded_.exchange(true)),  // the moved-from guard records nothing
      recorder_(other.recorder_) {}

RequestStatsGuard::~RequestStatsGuard() { record_request_on_drop(*this); }

bool RequestStatsGuard::finish(const std::optional<UsageRecord>& usage) noexcept {
  // The flag is set first, so that no other path can count the request again.
  if (recorded_.exchange(true)) return false;
  try {
    // If this throws, the log lines below are skipped and recorded_ stays true, so the destructor
    // does not try again.
    recorder_->record(summary_, plan_, usage, inbound_, model_, provider_, unix_now());
    log_upstream_cache_use(*this, usage, answer_bytes_, prepared_body_, inbound_);
  } catch (const std::exception& e) {
    log_warning(std::string("统计记录失败: ") + e.what());
  } catch (...) {
    log_warning("统计记录失败");
  }
  // True means that this call claimed the request, even when recording it threw.
  return true;
}

void finish_stream_stats(RequestStatsGuard& guard, const std::optional<UsageRecord>& usage) {
  guard.finish(usage);
}

void record_request_on_drop(RequestStatsGuard& guard) { guard.finish(std::nullopt); }

}  // namespace tolvane
