/*
 * Turns a fixed list of models into download addresses and into the JSON state shown for each of
 * them. The list is built anew at each call, the lookup by id included. A view joins three sources
 * of truth: the catalog entry, the length of the file on disk and the job in the download table.
 * The file decides whether a model counts as downloaded, whatever the job says.
 */
#include "compress/model_catalog.hpp"

#include <cmath>
#include <system_error>

#include "config/app_paths.hpp"

namespace tolvane {
namespace {

// Where a model lives on the hubs: the repository and the file's name in it.
struct HubFile {
  const char* repository;
  const char* file;
};

// An unset or empty variable gives the fallback. Trailing slashes are cut because the callers add
// their own, which would otherwise be doubled.
std::string hub_address(std::string_view variable, std::string_view fallback) {
  std::string base = env_var_non_empty(variable).value_or(std::string(fallback));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

CatalogSource hf_mirror(const HubFile& f) {
  return {"hf-mirror", "HF-Mirror（国内）",
          hub_address("TOLVANE_MODEL_HUB_HF_MIRROR", "https://hf-mirror.com") + "/" +
              f.repository + "/resolve/main/" + f.file};
}

// The path differs from the other two hubs: "/models/" stands before the repository, and the
// branch is "master" instead of "main".
CatalogSource modelscope(const HubFile& f) {
  return {"modelscope", "ModelScope（国内）",
          hub_address("TOLVANE_MODEL_HUB_MODELSCOPE", "https://www.modelscope.cn") + "/models/" +
              f.repository + "/resolve/master/" + f.file};
}

CatalogSource huggingface(const HubFile& f) {
  return {"huggingface", "HuggingFace（海外）",
          hub_address("TOLVANE_MODEL_HUB_HUGGINGFACE", "https://huggingface.co") + "/" +
              f.repository + "/resolve/main/" + f.file};
}

// The error code overload keeps a missing file from throwing. A missing file and an empty one both
// give 0.
std::uint64_t file_length(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

Json job_view(const DownloadJob& job) {
  Json view = Json::object();
  view["status"] = job.status;
  view["downloaded"] = job.downloaded;
  view["total"] = job.total;
  // JSON has no NaN or infinity, so such a speed is written as null.
  view["speed"] = std::isfinite(job.speed) ? Json(job.speed) : Json(nullptr);
  view["eta"] = job.eta;
  view["source"] = job.source;
  view["source_name"] = job.source_name;
  view["attempts"] = job.attempts;
  view["error"] = job.error;
  return view;
}

}  // namespace

std::vector<CatalogModel> catalog_models() {
  const HubFile coder{"Qwen/Qwen2.5-Coder-0.5B-Instruct-GGUF",
                      "qwen2.5-coder-0.5b-instruct-q4_k_m.gguf"};
  // The hub's file name has a "Qwen_" prefix that the catalog's own file name lacks, so the two
  // must not be taken for one another.
  const HubFile qwen3{"bartowski/Qwen_Qwen3-0.6B-GGUF", "Qwen_Qwen3-0.6B-Q4_K_M.gguf"};
  const HubFile small{"Qwen/Qwen2.5-0.5B-Instruct-GGUF", "qwen2.5-0.5b-instruct-q4_k_m.gguf"};
  const HubFile llama{"bartowski/Llama-3.2-1B-Instruct-GGUF", "Llama-3.2-1B-Instruct-Q4_K_M.gguf"};
  const HubFile large{"Qwen/Qwen2.5-1.5B-Instruct-GGUF", "qwen2.5-1.5b-instruct-q4_k_m.gguf"};
  // The last number of each entry is compared with the file's length to tell whether it is
  // complete. A number above the true length would leave a finished file partial for good.
  return {
      {"qwen2.5-coder-0.5b", "Qwen2.5-Coder 0.5B · 代码向 · ~490MB",
       "qwen2.5-coder-0.5b-instruct-q4_k_m.gguf",
       {hf_mirror(coder), modelscope(coder), huggingface(coder)}, "项目默认打分模型，代码类内容更准",
       491400064},
      {"qwen3-0.6b", "Qwen3 0.6B · 通用 · ~500MB", "Qwen3-0.6B-Q4_K_M.gguf",
       {hf_mirror(qwen3), huggingface(qwen3)}, "新一代通用小模型，区分度更好", 484220320},
      {"qwen2.5-0.5b", "Qwen2.5 0.5B · 通用 · ~490MB", "qwen2.5-0.5b-instruct-q4_k_m.gguf",
       {hf_mirror(small), modelscope(small), huggingface(small)}, "最小体积，机器紧张时的选择",
       491400032},
      {"llama3.2-1b", "Llama 3.2 1B · 通用 · ~800MB", "Llama-3.2-1B-Instruct-Q4_K_M.gguf",
       {hf_mirror(llama), huggingface(llama)}, "1B 档打分区分度更好，稍慢", 807694464},
      {"qwen2.5-1.5b", "Qwen2.5 1.5B · 通用 · ~1.1GB", "qwen2.5-1.5b-instruct-q4_k_m.gguf",
       {hf_mirror(large), modelscope(large), huggingface(large)}, "效果最好的一档，下载与推理都更重",
       1117320736},
  };
}

std::optional<CatalogModel> find_catalog_model(const std::string& id) {
  for (auto& model : catalog_models()) {
    // The list lives only for this loop, so the entry can be moved out instead of copied.
    if (model.id == id) return std::move(model);
  }
  return std::nullopt;
}

std::filesystem::path models_dir() { return data_dir() / "models"; }

bool is_download_complete(std::uint64_t expected_size, const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const auto size = std::filesystem::file_size(path, ec);
  // A longer file passes too: with 1000 expected, 999 bytes are incomplete while 1000 and 1200 are
  // complete. The test for 0 matters when the expected size is 0, as an empty file would pass
  // otherwise.
  return !ec && size > 0 && static_cast<std::uint64_t>(size) >= expected_size;
}

Json build_local_catalog(const CatalogModel& model, const std::map<std::string, DownloadJob>& jobs) {
  const auto path = models_dir() / model.file;
  const std::uint64_t size = file_length(path);
  const bool complete = is_download_complete(model.size_hint, path);
  Json view = Json::object();
  view["id"] = model.id;
  view["label"] = model.label;
  view["file"] = model.file;
  view["note"] = model.note;
  view["path"] = "models/" + model.file;
  view["size_hint"] = model.size_hint;
  view["downloaded"] = complete;
  view["size"] = size;
  // With a size hint of 1000, a file of 400 bytes gives partial 400, and one of 1000 bytes gives
  // partial 0 with "downloaded" true.
  view["partial"] = complete ? 0 : size;
  Json sources = Json::array();
  for (const auto& source : model.sources) {
    sources.push_back(Json{{"id", source.id}, {"name", source.label}});
  }
  view["sources"] = std::move(sources);
  const auto job = jobs.find(model.id);
  view["job"] = job == jobs.end() ? Json(nullptr) : job_view(job->second);
  return view;
}

void update_download_progress(DownloadTable& table, const std::string& id, std::uint64_t downloaded,
                              std::uint64_t total, double speed, std::uint64_t eta) {
  std::lock_guard lock(table.mutex);
  const auto job = table.jobs.find(id);
  // A report for an unknown id is dropped; creating the job here would leave one without a status.
  if (job == table.jobs.end()) return;
  job->second.downloaded = downloaded;
  // A total of 0 means unknown and must not wipe out a size learned earlier.
  if (total != 0) job->second.total = total;
  job->second.speed = speed;
  job->second.eta = eta;
}

}  // namespace tolvane
