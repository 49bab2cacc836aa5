#pragma once
// Chunking and keep selection of model-assisted extraction: line-aligned chunks of at most
// 600 characters, a per-request scan budget, forced chunks, the keep choice under a token
// budget, and the join that marks each run of dropped chunks. Pure functions over values.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compress/llm_items.hpp"

namespace tolvane {

struct LlmCfg;

struct ChunkScore {
  std::string text;  // as cut, line breaks included: the chunks concatenated give the text back
  std::uint64_t tokens = 0;
  float score = 0.0f;  // lexical, possibly blended with a model score; may be NaN or infinite
  bool keep = false;
  bool forced = false;
};

struct ItemChunkPlan {
  TextSlot slot;
  std::vector<ChunkScore> chunks;
  std::size_t item_index = 0;
};

struct ScanBudget {
  std::uint64_t tokens_left = 0;
  std::uint64_t chunks_left = 0;
};

struct JoinedChunks {
  std::string text;
  std::uint64_t dropped_tokens = 0;
};

inline constexpr std::size_t kChunkChars = 600;

// characters / 3 + 1.
std::uint64_t estimate_tokens(std::string_view text);
std::vector<std::string> split_into_chunks(std::string_view text);
// None when the text gives fewer than 2 chunks or the budget cannot take all of it (the
// budget is then left as it was); otherwise draws the budget down.
std::optional<ItemChunkPlan> plan_item_chunks(std::size_t item_index, const TextSlot& slot, std::string_view text,
                                              std::string_view task, ScanBudget& budget);
// The first `head`, the last `tail` and every chunk with an error word are forced and kept.
void mark_forced_chunks(std::vector<ChunkScore>& chunks, std::size_t head, std::size_t tail);
void choose_chunks_to_keep(std::vector<ChunkScore>& chunks, const LlmCfg& cfg,
                           std::atomic<std::uint64_t>& kept_by_threshold);
JoinedChunks join_kept_chunks(const std::vector<ChunkScore>& chunks);

}  // namespace tolvane
