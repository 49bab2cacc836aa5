/*
 * Turns the scoring settings into concrete launch decisions: which files to use, how large the
 * context and thread pool are, and which arguments to pass. The lookup builds an ordered candidate
 * list and takes the first regular file. The sizes are worked out once by llama_sizes and then
 * feed both the argument list and the log line, so the two agree.
 */
#include "compress/llama_launch.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "config/app_paths.hpp"
#include "config/config.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSlots = 8;
constexpr std::size_t kMaxContext = 32768;
constexpr std::size_t kMaxAutoThreads = 8;
constexpr int kFoldersAboveExe = 3;

bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path answer false instead of throwing.
  return fs::is_regular_file(path, ec);
}

void add_exe_levels(std::vector<fs::path>& out, const fs::path& p, const AssetFolders& folders) {
  if (folders.exe_dir.empty()) return;
  fs::path level = folders.exe_dir;
  for (int i = 0; i <= kFoldersAboveExe; ++i) {
    out.push_back(level / p);
    // Stops at the root, whose parent is itself, so that the same candidate is not added again.
    if (!level.has_parent_path() || level.parent_path() == level) break;
    level = level.parent_path();
  }
}

}  // namespace

std::vector<fs::path> llm_asset_candidates(std::string_view configured, AssetKind kind, const AssetFolders& folders) {
  const fs::path p{std::string(configured)};
  std::vector<fs::path> out;
  // An absolute path gets no candidates, so the resolver returns it unchanged without testing that
  // it exists.
  if (p.is_absolute()) return out;
  if (kind == AssetKind::server_program) {
    add_exe_levels(out, p, folders);
    if (!folders.data_dir.empty()) out.push_back(folders.data_dir / p);
    out.push_back(p);
    return out;
  }
  const fs::path models = folders.data_dir / "models";
  auto first = p.begin();
  // A leading "models" is dropped before joining to the data folder's own "models". For
  // "models/a.gguf" the list tries the path as given, then a.gguf in that folder, then
  // models/a.gguf inside it.
  const bool under_models = first != p.end() && *first == "models";
  fs::path rest;
  if (under_models) {
    for (auto it = std::next(first); it != p.end(); ++it) rest /= *it;
  }
  out.push_back(p);
  out.push_back(models / (under_models ? rest : p));
  if (under_models) out.push_back(models / p);
  add_exe_levels(out, p, folders);
  return out;
}

fs::path resolve_llm_asset_path(std::string_view configured, AssetKind kind, const AssetFolders& folders) {
  for (const fs::path& candidate : llm_asset_candidates(configured, kind, folders)) {
    if (is_existing_file(candidate)) return candidate;
  }
  return fs::path{std::string(configured)};
}

fs::path resolve_llm_asset_path(std::string_view configured, AssetKind kind) {
  const AppPaths& paths = app_paths();
  // The initialiser is positional: data folder first, executable folder second.
  return resolve_llm_asset_path(configured, kind, AssetFolders{paths.data_dir, paths.exe_dir});
}

LlamaSizes llama_sizes(const LlmCfg& cfg, std::size_t processors) {
  LlamaSizes sizes;
  sizes.threads = cfg.threads != 0 ? cfg.threads : std::min(processors, kMaxAutoThreads);
  sizes.parallel = cfg.concurrency == 0 ? 1 : std::min(cfg.concurrency, kMaxSlots);
  std::size_t product = kMaxContext;
  // Dividing tests for overflow without multiplying, and relies on parallel being at least 1, as
  // set above. If the product would overflow, the cap stands in for it.
  if (cfg.ctx <= std::numeric_limits<std::size_t>::max() / sizes.parallel) {
    product = std::min(cfg.ctx * sizes.parallel, kMaxContext);
  }
  // With ctx 8192 and 8 slots, 65536 is capped to 32768, which leaves 4096 per slot. With ctx
  // 40000 the cap is exceeded on purpose and the result stays 40000.
  sizes.ctx = std::max(product, cfg.ctx);
  return sizes;
}

// Host and port must match the base URL that ensure_llama_server builds, or its probe would never
// reach this child.
std::vector<std::string> llama_arguments(const LlmCfg& cfg, const std::string& model, const LlamaSizes& sizes) {
  return {"--model",    model,
          "--host",     "127.0.0.1",
          "--port",     std::to_string(cfg.port),
          "--ctx-size", std::to_string(sizes.ctx),
          "--parallel", std::to_string(sizes.parallel),
          "--threads",  std::to_string(sizes.threads),
          "--no-webui"};
}

// Needs sizes from llama_sizes: a default LlamaSizes has parallel 0, and the per-slot figure
// divides by it. A model path ending in a separator has no file name and is shown whole.
std::string llama_launch_line(const LlmCfg& cfg, const LlamaSizes& sizes) {
  const fs::path configured{cfg.model_path};
  const std::string name = configured.has_filename() ? configured.filename().string() : cfg.model_path;
  return "LLM: 启动 llama-server 端口=" + std::to_string(cfg.port) + " 模型=" + name +
         " ctx=" + std::to_string(sizes.ctx) + "（" + std::to_string(sizes.ctx / sizes.parallel) + "×" +
         std::to_string(sizes.parallel) + " 槽） 线程=" + std::to_string(sizes.threads);
}

std::size_t processor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

}  // namespace tolvane
