#pragma once
// The built-in catalog of downloadable scoring models, the state of each model's latest
// download (`DownloadJob`) and the table of those states kept for the life of the service.
// The hubs' base addresses can be pointed elsewhere (tests point them at a local server) by
// TOLVANE_MODEL_HUB_HF_MIRROR, TOLVANE_MODEL_HUB_MODELSCOPE and TOLVANE_MODEL_HUB_HUGGINGFACE.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.hpp"

namespace tolvane {

struct CatalogSource {
  std::string id;
  std::string label;
  std::string url;  // direct download address of the file on that source
};

struct CatalogModel {
  std::string id;  // matched exactly
  std::string label;
  std::string file;  // file name in the models folder
  std::vector<CatalogSource> sources;  // in the order "auto" tries them
  std::string note;
  std::uint64_t size_hint = 0;  // expected file size in bytes
};

// The five models in catalog order, their addresses built from the hub addresses in force.
std::vector<CatalogModel> catalog_models();
std::optional<CatalogModel> find_catalog_model(const std::string& id);

// Job statuses as they appear in views.
inline constexpr const char* kJobDownloading = "downloading";
inline constexpr const char* kJobCanceling = "canceling";
inline constexpr const char* kJobCanceled = "canceled";
inline constexpr const char* kJobDone = "done";
inline constexpr const char* kJobError = "error";

struct DownloadJob {
  std::string status;
  std::string source;       // source id in use; "auto" before the first attempt; "local"
  std::string source_name;  // its label; "自动"; "本地文件"
  std::string error;        // final error text of a failed download
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double speed = 0;  // smoothed bytes per second
  std::uint64_t eta = 0;  // seconds; 0 when unknown
  std::uint32_t attempts = 0;
};

// Jobs by model id; replaced, never removed. Every access holds `mutex`, briefly, never across
// a network wait or a file write.
struct DownloadTable {
  std::mutex mutex;
  std::map<std::string, DownloadJob> jobs;
};
using DownloadTableHandle = std::shared_ptr<DownloadTable>;

// The data folder's "models" folder (not created here).
std::filesystem::path models_dir();

// A file at `path` whose length is above 0 and at least `expected_size`.
bool is_download_complete(std::uint64_t expected_size, const std::filesystem::path& path);

// The catalog view of one model; `jobs` is read while the caller holds the table's lock.
Json build_local_catalog(const CatalogModel& model, const std::map<std::string, DownloadJob>& jobs);

// Sets the job's progress (total only when not 0) when the job exists.
void update_download_progress(DownloadTable& table, const std::string& id, std::uint64_t downloaded,
                              std::uint64_t total, double speed, std::uint64_t eta);

}  // namespace tolvane
