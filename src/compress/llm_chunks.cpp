/*
 * Shrinks a long text by cutting it into chunks, keeping the most relevant ones and marking the
 * gaps. plan_item_chunks splits and scores, mark_forced_chunks fixes the chunks that must stay,
 * choose_chunks_to_keep spends the token budget, and join_kept_chunks rebuilds the text. Forcing
 * has to come before choosing, because forced chunks are charged to the budget first. Selection
 * sorts indices, so the chunks themselves stay in text order.
 */
#include "compress/llm_chunks.hpp"

#include <algorithm>
#include <cmath>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "compress/lexical_score.hpp"
#include "compress/llm_markers.hpp"
#include "compress/lossy.hpp"
#include "compress/markers.hpp"
#include "config/config.hpp"

namespace tolvane {

namespace {

// Non-finite scores rank below every real one.
float rank_of(float score) { return std::isfinite(score) ? score : -1.0f; }

// Rounds up, so a small positive share still gives at least 1. A total of 1000 with share 0.02 and
// lower limit 0.05 gives 50.
std::uint64_t ceil_share(double total, double share, double lo, double hi) {
  const double product = std::ceil(total * std::clamp(share, lo, hi));
  if (!(product > 0.0)) return 0;  // negative or NaN
  return static_cast<std::uint64_t>(product);
}

}  // namespace

// A full chunk of 600 characters counts as 201, and an empty text as 1.
std::uint64_t estimate_tokens(std::string_view text) { return char_count(text) / 3 + 1; }

std::vector<std::string> split_into_chunks(std::string_view text) {
  std::vector<std::string> chunks;
  std::string open;
  std::size_t open_chars = 0;
  auto close = [&] {
    chunks.push_back(std::move(open));
    // A moved-from string has unspecified contents, so it is cleared before reuse.
    open.clear();
    open_chars = 0;
  };
  for (std::string_view line : split_lines_keep_ends(text)) {
    const std::size_t length = char_count(line);
    // With 500 characters open, a line of 100 still fits exactly, while one of 150 starts a new
    // chunk. A line over the limit always starts on an empty chunk.
    if (!open.empty() && open_chars + length > kChunkChars) close();
    if (length <= kChunkChars) {
      open += line;
      open_chars += length;
      continue;
    }
    // A line longer than a chunk is cut into pieces of exactly 600 characters; the last piece
    // stays open for the following lines.
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    std::size_t at = 0;
    while (at < line.size()) {
      // Closes only when another character follows, so a line of exactly 1200 characters leaves
      // its second piece open and no empty chunk arises.
      if (open_chars == kChunkChars) close();
      const std::size_t step = decode_utf8_step(p + at, line.size() - at).length;
      open.append(line.substr(at, step));
      ++open_chars;
      at += step;
    }
  }
  if (!open.empty()) close();
  return chunks;
}

std::optional<ItemChunkPlan> plan_item_chunks(std::size_t item_index, const TextSlot& slot, std::string_view text,
                                              std::string_view task, ScanBudget& budget) {
  std::vector<std::string> pieces = split_into_chunks(text);
  if (pieces.size() < 2) return std::nullopt;
  std::uint64_t tokens = 0;
  for (const std::string& piece : pieces) tokens += estimate_tokens(piece);
  // Both limits are tested before either is reduced, so the unsigned counters cannot wrap and a
  // refused text costs nothing.
  if (budget.chunks_left < pieces.size() || budget.tokens_left < tokens) return std::nullopt;
  budget.chunks_left -= pieces.size();
  budget.tokens_left -= tokens;
  ItemChunkPlan plan{slot, {}, item_index};
  plan.chunks.reserve(pieces.size());
  for (std::string& piece : pieces) {
    ChunkScore chunk;
    chunk.tokens = estimate_tokens(piece);
    // Must run before the piece is moved into the chunk.
    chunk.score = lexical_overlap_score(task, piece);
    chunk.text = std::move(piece);
    plan.chunks.push_back(std::move(chunk));
  }
  return plan;
}

void mark_forced_chunks(std::vector<ChunkScore>& chunks, std::size_t head, std::size_t tail) {
  const std::size_t n = chunks.size();
  for (std::size_t j = 0; j < n; ++j) {
    ChunkScore& chunk = chunks[j];
    // Written as j + tail >= n because n - tail would wrap for a tail longer than the list. With n
    // 10, head 2 and tail 3, chunks 0, 1, 7, 8 and 9 are forced.
    chunk.forced = j < head || j + tail >= n || has_error_marker(chunk.text);
    if (chunk.forced) chunk.keep = true;
  }
}

void choose_chunks_to_keep(std::vector<ChunkScore>& chunks, const LlmCfg& cfg,
                           std::atomic<std::uint64_t>& kept_by_threshold) {
  double total = 0.0;
  for (const ChunkScore& chunk : chunks) total += static_cast<double>(chunk.tokens);
  std::uint64_t budget = ceil_share(total, cfg.rate, 0.05, 0.95);
  const std::uint64_t floor = ceil_share(total, cfg.min_keep_ratio, 0.0, 0.9);
  // The floor wins over the rate: a total of 1000, rate 0.5 and minimum ratio 0.75 raise the
  // budget from 500 to 750.
  budget = std::max(budget, floor);
  if (budget == 0) budget = 1;

  std::uint64_t used = 0;
  for (ChunkScore& chunk : chunks) {
    if (!chunk.forced) continue;
    chunk.keep = true;
    used += chunk.tokens;
  }
  const float keep_score = static_cast<float>(cfg.keep_score);
  for (ChunkScore& chunk : chunks) {
    // Chunks at or above the threshold are kept even past the budget, but their tokens count as
    // used. Infinite scores are left to the ranking below.
    if (chunk.keep || !std::isfinite(chunk.score) || chunk.score < keep_score) continue;
    chunk.keep = true;
    used += chunk.tokens;
    kept_by_threshold.fetch_add(1);
  }
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!chunks[i].keep) candidates.push_back(i);
  }
  // rank_of keeps NaN out of the comparison, which would break the ordering the sort requires.
  // Being stable, the sort leaves equal scores in text order.
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
    return rank_of(chunks[a].score) > rank_of(chunks[b].score);
  });
  for (std::size_t i : candidates) {
    ChunkScore& chunk = chunks[i];
    // Below the floor a chunk is taken even if it overshoots the budget. With floor 250, budget
    // 500 and 240 used, a chunk of 201 gives 441, another 201 is skipped, and a later one of 50
    // still fits.
    if (used < floor || used + chunk.tokens <= budget) {
      chunk.keep = true;
      used += chunk.tokens;
    }
  }
  // Nothing may be kept when the floor is 0 and each chunk exceeds the budget: two chunks of 201
  // at rate 0.05 leave a budget of 21. The best chunk is then kept, the later one on a tie.
  const bool any_kept = std::any_of(chunks.begin(), chunks.end(), [](const ChunkScore& c) { return c.keep; });
  if (any_kept || chunks.empty()) return;
  std::size_t best = 0;
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    if (rank_of(chunks[i].score) >= rank_of(chunks[best].score)) best = i;
  }
  chunks[best].keep = true;
}

JoinedChunks join_kept_chunks(const std::vector<ChunkScore>& chunks) {
  JoinedChunks joined;
  std::uint64_t run = 0;
  std::uint64_t run_tokens = 0;
  // Writes one marker for a whole run of dropped chunks and does nothing when no run is open. The
  // leading line feed is needed because a chunk may end in the middle of a line.
  auto flush = [&] {
    if (run == 0) return;
    joined.text += "\n";
    joined.text += kLlmMarkerPrefix;
    joined.text += fill_marker(kLlmRunMarker, run, run_tokens);
    run = 0;
    run_tokens = 0;
  };
  for (const ChunkScore& chunk : chunks) {
    if (!chunk.keep) {
      ++run;
      run_tokens += chunk.tokens;
      joined.dropped_tokens += chunk.tokens;
      continue;
    }
    flush();
    joined.text += chunk.text;
  }
  // Writes the marker for a run that reaches the end, which no kept chunk follows.
  flush();
  return joined;
}

}  // namespace tolvane
