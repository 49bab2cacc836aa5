/*
 * Fetches one model file by trying the sources in turn until an attempt succeeds, is canceled or
 * the list runs out. An attempt measures the file on disk, asks for the rest, decides from the
 * answer's head where the body goes, and writes it while a meter puts speed and time left into the
 * job. Only the file carries over between attempts, so a later one, even on another source,
 * resumes from the length it finds. Each outcome's kind steers the loop, and the final status is
 * set once, after it.
 */
#include "compress/model_download.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "common/http_reason.hpp"
#include "net/file_download.hpp"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

// What one attempt came to. `retry`: the same source may be tried once more; `next_source`:
// go on to the next source at once.
struct AttemptOutcome {
  // The first two end the whole job. The other two end just the attempt, and their text becomes
  // the job's error if no later attempt succeeds.
  enum class Kind { success, canceled, retry, next_source };
  Kind kind;
  std::string text;         // the failure text
  std::uint64_t bytes = 0;  // success: the file's final length
};

AttemptOutcome canceled() { return {AttemptOutcome::Kind::canceled, {}}; }
AttemptOutcome retry(std::string text) { return {AttemptOutcome::Kind::retry, std::move(text)}; }
AttemptOutcome next_source(std::string text) {
  return {AttemptOutcome::Kind::next_source, std::move(text)};
}
AttemptOutcome success(std::uint64_t bytes) {
  return {AttemptOutcome::Kind::success, {}, bytes};
}

// A null flag counts as not raised.
bool raised(const std::shared_ptr<std::atomic<bool>>& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

// A missing file gives 0, so a first download and a resumed one take the same path.
std::uint64_t file_length(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  // Nineteen digits make at most 9,999,999,999,999,999,999, which is below the 64-bit limit of
  // about 18.4 quintillion, so the sum below cannot overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// How the body of an accepted answer is written.
struct BodyPlan {
  std::uint64_t offset = 0;               // where the body goes in the file
  std::uint64_t total = 0;                // the whole file's size as far as known
  // When this is empty, `total` falls back to the catalog's size. That will do for the time left,
  // but the expected body length is set from this field alone.
  std::optional<std::uint64_t> exact;     // the whole file's size as the server stated it
};

// Tracks speed and time left from the bytes written, as the progress reports come.
class ProgressMeter {
 public:
  // Counting starts at the offset, so bytes kept from an earlier attempt do not show up as speed.
  ProgressMeter(DownloadTable& table, std::string id, BodyPlan plan)
      : table_(table), id_(std::move(id)), plan_(plan), last_bytes_(plan.offset) {}

  void report(std::uint64_t body_bytes) {
    const std::uint64_t downloaded = plan_.offset + body_bytes;
    const auto now = Clock::now();
    const double dt = std::chrono::duration<double>(now - last_time_).count();
    // Two reports on the same clock tick would divide by zero; the speed then stays as it was.
    if (dt > 0) {
      const double delta = downloaded > last_bytes_ ? double(downloaded - last_bytes_) : 0.0;
      const double rate = delta / dt;
      // The first rate is taken whole, and later ones weigh 35 percent: 1,000,000 followed by
      // 2,000,000 bytes per second gives 650,000 + 700,000 = 1,350,000.
      speed_ = speed_ == 0 ? rate : 0.65 * speed_ + 0.35 * rate;
    }
    last_time_ = now;
    last_bytes_ = downloaded;
    std::uint64_t eta = 0;
    // With 13,500,000 bytes left at 1,350,000 per second the result is 10 seconds. The floor on
    // speed keeps a stalled download from giving an absurd time, and the second test keeps the
    // unsigned subtraction from wrapping.
    if (speed_ > 1.0 && plan_.total > downloaded) {
      eta = static_cast<std::uint64_t>(double(plan_.total - downloaded) / speed_);
    }
    update_download_progress(table_, id_, downloaded, plan_.total, speed_, eta);
  }

 private:
  DownloadTable& table_;
  std::string id_;
  BodyPlan plan_;
  Clock::time_point last_time_ = Clock::now();
  std::uint64_t last_bytes_;
  double speed_ = 0;
};

// Nearly all members are references, so an attempt must not outlive the arguments and the source
// it was built from.
struct Attempt {
  const std::string& id;
  const CatalogSource& source;
  const std::filesystem::path& path;
  DownloadTable& table;
  const std::shared_ptr<std::atomic<bool>>& cancel;
  std::uint64_t size_hint;
  const ModelDownloadOptions& options;

  // Both the first request and a restart from 0 are built here, so they share the same timeouts
  // and cancel flag.
  FileDownloadRequest request_from(std::uint64_t offset) const {
    FileDownloadRequest request;
    request.url = source.url;
    request.range_start = offset;
    request.connect_timeout = options.connect_timeout;
    request.idle_timeout = options.read_timeout;
    request.follow_redirects = true;
    request.cancel = cancel;  // the gateway's proxy settings are not used for downloads
    return request;
  }

  // Sends the GET and decides from the head where the body goes; the outcome when the
  // attempt ends here. A 206 that does not start where it was asked to, or a 416 that says
  // the file is shorter than ours, makes the file start again from 0.
  std::optional<AttemptOutcome> send(FileDownload& download, std::uint64_t& offset,
                                     BodyPlan& plan) const {
    // At most two requests are sent: the second only when the first asked for a range and its
    // answer could not continue the file.
    for (int round = 0;; ++round) {
      if (auto failed = download.send()) {
        if (failed->step == DownloadStep::client) {
          return next_source("HTTP 客户端创建失败: " + failed->detail);
        }
        return retry("连接失败: " + failed->detail);
      }
      const std::uint16_t status = download.status();
      // A 200 carries the whole file even if a range was asked for, so the body goes to the start
      // of the file and not after the partial bytes.
      if (status == 200) {
        plan.offset = 0;
        const auto length = download.content_length();
        // A length of 0 is treated as not stated.
        if (length && *length > 0) plan.exact = length;
        plan.total = plan.exact.value_or(size_hint);
        return std::nullopt;
      }
      if (status == 206) {
        const auto value = download.header("content-range");
        const auto range = value ? parse_content_range(*value) : std::nullopt;
        // With 500 bytes on disk, "bytes 500-999/1000" continues the file at 500. A start of 0 is
        // accepted too, and the body then goes over the old bytes. A start of 300 leads to the
        // restart below.
        if (range && (range->start == offset || range->start == 0)) {
          plan.offset = range->start;
          plan.exact = range->total;
          plan.total = plan.exact.value_or(size_hint);
          return std::nullopt;
        }
      } else if (status == 416) {
        // With nothing on disk a restart would only repeat the same request, so this source is
        // given up.
        if (offset == 0) return next_source("HTTP 416");
        const auto value = download.header("content-range");
        const auto size = value ? parse_unsatisfied_range(*value) : std::nullopt;
        if (size && *size == offset) {
          plan.offset = offset;
          plan.exact = offset;
          plan.total = offset;
          download.abandon();
          return success(offset);
        }
        // An unstated size, or one larger than our file, gives no ground for starting over.
        if (!size || *size > offset) return next_source("HTTP " + status_with_reason(status));
        // The server's file is shorter than ours: ours is not its prefix.
      } else if (status >= 500 && status <= 599) {
        // A server error may pass, so the source keeps its second attempt; other unexpected
        // statuses, such as 404, move on to the next source.
        return retry("HTTP " + status_with_reason(status));
      } else {
        return next_source("HTTP " + status_with_reason(status));
      }
      // Restart from 0: the answer's bytes cannot continue the file.
      download.abandon();
      // This bounds the loop: a request that already started from 0 is not restarted again here.
      if (round > 0 || offset == 0) return retry("HTTP " + status_with_reason(status));
      // Only the request starts over; the partial file stays on disk until the new body is
      // written.
      offset = 0;
      download = FileDownload(request_from(0));
      if (raised(cancel)) return canceled();
    }
  }

  AttemptOutcome run() const {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return next_source("创建目录失败: " + ec.message());
    std::uint64_t offset = file_length(path);
    if (raised(cancel)) return canceled();
    FileDownload download(request_from(offset));
    BodyPlan plan;
    if (auto ended = send(download, offset, plan)) return *ended;

    // Shows the resume point before the first progress report and clears the speed left by an
    // earlier attempt.
    update_download_progress(table, id, plan.offset, plan.total, 0, 0);
    ProgressMeter meter(table, id, plan);
    BodyOptions body;
    if (plan.exact) {
      // The body is only the rest of the file: a size of 1000 resumed at 400 leaves 600. The
      // comparison keeps the unsigned subtraction from wrapping.
      body.expected_length = *plan.exact > plan.offset ? *plan.exact - plan.offset : 0;
    }
    body.progress_interval = std::chrono::milliseconds(200);
    body.on_progress = [&meter](std::uint64_t bytes) { meter.report(bytes); };
    const auto failed = download.write_body(path, plan.offset, body);
    // Counted from the start of the file, so 400 resumed bytes and 600 from this body make 1000.
    const std::uint64_t downloaded = plan.offset + download.body_bytes();
    if (failed) {
      switch (failed->step) {
        case DownloadStep::canceled: return canceled();
        // Failures of the local file, from here down to the write, skip the second attempt and its
        // wait.
        case DownloadStep::open: return next_source("打开文件失败: " + failed->detail);
        case DownloadStep::seek: return next_source("定位断点失败: " + failed->detail);
        case DownloadStep::truncate: return next_source("截断旧文件失败: " + failed->detail);
        case DownloadStep::write: return next_source("写入失败: " + failed->detail);
        case DownloadStep::short_body:
          return retry("连接提前结束（" + std::to_string(downloaded) + "/" +
                       std::to_string(*plan.exact) + " 字节）");
        // What has reached the file stays there, and the next attempt measures it again and asks
        // for the rest.
        case DownloadStep::client:
        case DownloadStep::request:
        case DownloadStep::body:
        case DownloadStep::long_body:
          return retry("下载中断: " + failed->detail + "（已保留断点）");
      }
    }
    // Without a stated length, only a file that is complete by the catalog's size counts:
    // a connection that closed early must not end the job "done".
    if (!plan.exact && !is_download_complete(size_hint, path)) {
      return retry("连接提前结束（" + std::to_string(downloaded) + "/" +
                   std::to_string(size_hint) + " 字节）");
    }
    return success(downloaded);
  }
};

// The count runs over all sources, not per source.
void set_attempt(DownloadTable& table, const std::string& id, const CatalogSource& source,
                 std::uint32_t attempts) {
  std::lock_guard lock(table.mutex);
  const auto job = table.jobs.find(id);
  if (job == table.jobs.end()) return;
  job->second.source = source.id;
  job->second.source_name = source.label;
  job->second.attempts = attempts;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  if (!is_visible_header_text(value)) return std::nullopt;
  value = trim_header_blanks(value);
  if (value.substr(0, 6) != "bytes ") return std::nullopt;
  const std::string_view rest = value.substr(6);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = decimal(rest.substr(0, dash));
  if (!start) return std::nullopt;
  ContentRange range;
  range.start = *start;
  const std::size_t slash = value.rfind('/');
  if (slash != std::string_view::npos) {
    const auto total = decimal(value.substr(slash + 1));
    if (total && *total > 0) range.total = total;
  }
  return range;
}

std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view value) {
  if (!is_visible_header_text(value)) return std::nullopt;
  value = trim_header_blanks(value);
  if (value.substr(0, 8) != "bytes */") return std::nullopt;
  // Unlike the total of a 206, 0 is accepted here; a partial file is then longer than the
  // server's, and the request starts over.
  return decimal(value.substr(8));
}

void run_model_download(const std::string& id, const std::vector<CatalogSource>& sources,
                        const std::filesystem::path& path, const DownloadTableHandle& table,
                        const std::shared_ptr<std::atomic<bool>>& cancel_requested,
                        std::uint64_t size_hint, const ModelDownloadOptions& options) {
  // Remains the job's error when the list of sources is empty.
  std::string last_error = "无可用下载源";
  std::uint32_t attempts = 0;
  std::optional<AttemptOutcome> final;
  for (const auto& source : sources) {
    for (int round = 0; round < 2 && !final; ++round) {
      // Checked before each attempt, so a cancel raised during the retry wait stops the job
      // without another request.
      if (raised(cancel_requested)) {
        final = canceled();
        break;
      }
      ++attempts;
      set_attempt(*table, id, source, attempts);
      const Attempt attempt{id, source, path, *table, cancel_requested, size_hint, options};
      AttemptOutcome outcome = attempt.run();
      if (outcome.kind == AttemptOutcome::Kind::success ||
          outcome.kind == AttemptOutcome::Kind::canceled) {
        final = std::move(outcome);
        break;
      }
      last_error = source.label + "：" + outcome.text;
      // The wait comes only between two attempts on one source; the next source starts without it.
      if (outcome.kind == AttemptOutcome::Kind::next_source || round == 1) break;
      if (options.wait) {
        options.wait(options.retry_delay);
      } else {
        std::this_thread::sleep_for(options.retry_delay);
      }
    }
    if (final) break;
  }

  std::lock_guard lock(table->mutex);
  const auto found = table->jobs.find(id);
  if (found == table->jobs.end()) return;
  DownloadJob& job = found->second;
  job.speed = 0;
  job.eta = 0;
  if (final && final->kind == AttemptOutcome::Kind::success) {
    job.status = kJobDone;
    // Both numbers take the real length, so the view shows a full download even where the
    // catalog's size differs.
    job.downloaded = final->bytes;
    job.total = final->bytes;
    job.error.clear();
  } else if (final) {
    // The byte counts are left as last reported, here and on error, so the view still tells how
    // far the download got.
    job.status = kJobCanceled;
    job.error.clear();
  } else {
    job.status = kJobError;
    job.error = last_error + "（已尝试 " + std::to_string(attempts) + " 次 · " +
                std::to_string(sources.size()) + " 个下载源；重试将自动换源并续传）";
  }
}

void start_model_download(std::string id, std::vector<CatalogSource> sources,
                          std::filesystem::path path, DownloadTableHandle table,
                          std::shared_ptr<std::atomic<bool>> cancel_requested,
                          std::uint64_t size_hint, ModelDownloadOptions options) {
  // The thread owns everything it uses; the table outlives it through its counted handle.
  std::thread([id = std::move(id), sources = std::move(sources), path = std::move(path),
               table = std::move(table), cancel = std::move(cancel_requested), size_hint,
               options = std::move(options)] {
    // The references passed here point to the lambda's own captures, which live until the call
    // returns.
    run_model_download(id, sources, path, table, cancel, size_hint, options);
  }).detach();
}

}  // namespace tolvane
