#pragma once
// The decisions around starting the local scoring server: where its program and model file
// are found, and its command line. Pure apart from the file-existence tests of the lookup.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

struct LlmCfg;

struct AssetFolders {
  std::filesystem::path data_dir;
  std::filesystem::path exe_dir;
};

// What a configured path names, which orders the folders searched for it.
enum class AssetKind { model, server_program };

// The first existing file among the candidates; the path itself when none is. Models: the
// working folder, the data folder's "models" folder, then the executable's folder and up to
// three above. The server program: the executable's folders and the data folder first, the
// working folder last, so that starting the gateway inside some checkout never runs a program
// from it.
std::filesystem::path resolve_llm_asset_path(std::string_view configured, AssetKind kind,
                                             const AssetFolders& folders);
// The same over the process's own folders.
std::filesystem::path resolve_llm_asset_path(std::string_view configured, AssetKind kind);
// The candidates in the order tried (for the lookup and its tests).
std::vector<std::filesystem::path> llm_asset_candidates(std::string_view configured, AssetKind kind,
                                                        const AssetFolders& folders);

struct LlamaSizes {
  std::size_t ctx = 0;
  std::size_t parallel = 0;
  std::size_t threads = 0;
};

// Slots min(concurrency, 8) (1 for 0); context ctx × slots up to 32768 but never below ctx;
// threads as configured, or the processor count up to 8 for 0.
LlamaSizes llama_sizes(const LlmCfg& cfg, std::size_t processors);
std::vector<std::string> llama_arguments(const LlmCfg& cfg, const std::string& model, const LlamaSizes& sizes);
// "LLM: 启动 llama-server ..." with the configured model's file name.
std::string llama_launch_line(const LlmCfg& cfg, const LlamaSizes& sizes);
// The system's processor count; 4 when it cannot be read.
std::size_t processor_count();

}  // namespace tolvane
