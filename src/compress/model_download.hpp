#pragma once
// The download task of one scoring model: the sources in order, up to two attempts each,
// resuming the partial file with a range, progress and the final status through the model's
// `DownloadJob`. It runs on a thread of its own (file writes stay off the runtime's workers)
// and reports only through the job.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compress/model_catalog.hpp"

namespace tolvane {

struct ModelDownloadOptions {
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds read_timeout{30000};  // longest wait for more data
  std::chrono::milliseconds retry_delay{400};     // before the second attempt on a source
  // How the task waits before a retry; sleeps unless a test records the waits instead.
  std::function<void(std::chrono::milliseconds)> wait;
};

// Runs the whole download on the calling thread and ends the job in "done", "canceled" or
// "error" (when the job still exists).
void run_model_download(const std::string& id, const std::vector<CatalogSource>& sources,
                        const std::filesystem::path& path, const DownloadTableHandle& table,
                        const std::shared_ptr<std::atomic<bool>>& cancel_requested,
                        std::uint64_t size_hint, const ModelDownloadOptions& options = {});

// The same on a new detached thread; returns at once.
void start_model_download(std::string id, std::vector<CatalogSource> sources,
                          std::filesystem::path path, DownloadTableHandle table,
                          std::shared_ptr<std::atomic<bool>> cancel_requested,
                          std::uint64_t size_hint, ModelDownloadOptions options = {});

// "bytes S-E/N" of a 206 answer: S, and N when it is a decimal above 0. Nothing when the
// value is not visible text or S is not a number.
struct ContentRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view value);
// N of "bytes */N" (a 416 answer), when it is a decimal.
std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view value);

}  // namespace tolvane
