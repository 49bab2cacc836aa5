/*
 * Answers the console's requests about local model files by reading and changing one job table,
 * keyed by model id and shared with the download task, under its mutex. A start checks the model
 * and the source, then in one locked step reports a job still running, records a complete file as
 * done, or records a new job; the task is launched after the lock is released. A cancel raises the
 * flag that the task was given and marks the job as canceling. Successful answers are built from
 * the table, so they show the state just recorded.
 */
#include "api/local_models.hpp"

#include <system_error>

#include "api/settings_store.hpp"
#include "common/json_error.hpp"
#include "compress/model_download.hpp"
#include "pipeline/app_state.hpp"

namespace tolvane {
namespace {

// A length that cannot be read, as for a file not there yet, counts as 0, so a first download
// starts its progress at zero.
std::uint64_t file_length(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Takes the table lock itself, so it is called after the caller's own hold has ended.
HttpAnswer view_answer(DownloadTable& table, const CatalogModel& model) {
  std::lock_guard lock(table.mutex);
  return json_answer(build_local_catalog(model, table.jobs));
}

}  // namespace

HttpAnswer get_local_catalog(AppState& state) {
  DownloadTable& table = *state.downloads;
  Json models = Json::array();
  {
    std::lock_guard lock(table.mutex);
    for (const auto& model : catalog_models()) models.push_back(build_local_catalog(model, table.jobs));
  }
  Json list = Json::object();
  list["dir"] = models_dir().string();
  list["models"] = std::move(models);
  return json_answer(list);
}

HttpAnswer start_local_download(AppState& state, const Json& body) {
  auto id_or_answer = read_model_id_param(body);
  if (auto* refusal = std::get_if<HttpAnswer>(&id_or_answer)) return std::move(*refusal);
  const std::string id = std::get<std::string>(std::move(id_or_answer));
  std::string source_id;
  if (body.is_object()) {
    const auto member = body.find("source");
    if (member != body.end() && member->is_string()) source_id = member->get<std::string>();
  }
  const auto model = find_catalog_model(id);
  if (!model) return error_answer(400, "未知模型 " + id);
  std::vector<CatalogSource> sources = model->sources;
  // An empty source and "auto" both keep the catalog's full list; a named source narrows the list
  // to its matches, so the task is handed no other.
  if (!source_id.empty() && source_id != "auto") {
    std::vector<CatalogSource> chosen;
    for (const auto& source : model->sources) {
      if (source.id == source_id) chosen.push_back(source);
    }
    if (chosen.empty()) return error_answer(400, "未知下载源 " + source_id);
    sources = std::move(chosen);
  }
  const bool automatic = source_id.empty() || source_id == "auto";
  const auto path = models_dir() / model->file;

  DownloadTable& table = *state.downloads;
  std::shared_ptr<std::atomic<bool>> flag;
  {
    // One hold from the look-up to the new job: two starts arriving together run one task.
    std::lock_guard lock(table.mutex);
    const auto current = table.jobs.find(id);
    if (current != table.jobs.end() &&
        (current->second.status == kJobDownloading || current->second.status == kJobCanceling)) {
      return json_answer(build_local_catalog(*model, table.jobs));
    }
    DownloadJob job;
    job.speed = 0;
    job.eta = 0;
    job.attempts = 0;
    if (is_download_complete(model->size_hint, path)) {
      job.status = kJobDone;
      job.source = "local";
      job.source_name = "本地文件";
      job.downloaded = job.total = file_length(path);
      table.jobs.insert_or_assign(id, std::move(job));
      return json_answer(build_local_catalog(*model, table.jobs));
    }
    job.status = kJobDownloading;
    // A partial file counts as progress already made: 300 bytes on disk with a size hint of 1000
    // shows as 300 of 1000 from the start.
    job.downloaded = file_length(path);
    job.total = model->size_hint;
    if (automatic) {
      job.source = "auto";
      job.source_name = "自动";
    } else {
      job.source = sources.front().id;
      job.source_name = sources.front().label;
    }
    // This handle shares the flag with the job, which is moved into the table next; a later cancel
    // reaches the task through it.
    flag = job.cancel_requested;
    table.jobs.insert_or_assign(id, std::move(job));
  }
  start_model_download(id, std::move(sources), path, state.downloads, flag, model->size_hint);
  return view_answer(table, *model);
}

HttpAnswer cancel_local_download(AppState& state, const Json& body) {
  auto id_or_answer = read_model_id_param(body);
  if (auto* refusal = std::get_if<HttpAnswer>(&id_or_answer)) return std::move(*refusal);
  const std::string id = std::get<std::string>(std::move(id_or_answer));
  const auto model = find_catalog_model(id);
  if (!model) return error_answer(400, "未知模型 " + id);
  DownloadTable& table = *state.downloads;
  std::lock_guard lock(table.mutex);
  const auto job = table.jobs.find(id);
  if (job == table.jobs.end()) return error_answer(400, "当前没有进行中的下载");
  // A job in any other state is left as it is, so a second cancel, or one after the end, just
  // reports the current state.
  if (job->second.status == kJobDownloading) {
    job->second.cancel_requested->store(true, std::memory_order_release);
    job->second.status = kJobCanceling;
  }
  return json_answer(build_local_catalog(*model, table.jobs));
}

}  // namespace tolvane
