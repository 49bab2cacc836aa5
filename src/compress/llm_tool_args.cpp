/*
 * Shortens long string values inside the arguments of tool calls. compress_tool_call_arguments
 * looks for calls in three message shapes and passes their arguments as JSON text to
 * llm_compress_item, which replaces top-level strings by a fixed cut or by one based on scores.
 * The scored path needs a base URL, resolved on first need and kept in the shared context for
 * later calls. Calls are handled one after another, and references into the messages are held
 * across suspensions, so the list must not change elsewhere meanwhile.
 */
#include "compress/llm_tool_args.hpp"

#include <chrono>
#include <cmath>

#include "common/unicode.hpp"
#include "compress/lexical_score.hpp"
#include "compress/llama_server.hpp"
#include "compress/llm_chunks.hpp"
#include "compress/llm_markers.hpp"
#include "compress/llm_modes.hpp"
#include "compress/llm_text_utils.hpp"
#include "compress/model_scoring.hpp"
#include "compress/scoring_requests.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvane {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kArgsMinChars = 2000;
constexpr std::size_t kDigestTail = 150;

std::string trimmed_base(std::string_view base) {
  std::string_view b = trim(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

// Leaves `base` empty when the configured address is blank or the local server yields no URL.
// Scored mode then keeps the values as they are, and the next call tries again.
asio::awaitable<void> fill_base(ToolArgsContext& context) {
  if (context.base) co_return;
  if (uses_api_form(context.cfg)) {
    std::string base = trimmed_base(context.cfg.resolved_api_base);
    if (!base.empty()) context.base = std::move(base);
    co_return;
  }
  auto url = co_await ensure_llama_server(*context.state, context.cfg, context.client);
  if (url) context.base = std::move(url.value());
}

// The scored cut of one long value; none when nothing is dropped.
asio::awaitable<std::optional<std::string>> scored_cut(const std::string& value, ToolArgsContext& context) {
  std::vector<std::string> pieces = split_into_chunks(value);
  if (pieces.size() < 2) co_return std::nullopt;
  std::vector<ChunkScore> chunks;
  for (std::string& piece : pieces) {
    ChunkScore chunk;
    chunk.tokens = estimate_tokens(piece);
    chunk.score = lexical_overlap_score(context.task, piece);
    chunk.text = std::move(piece);
    chunks.push_back(std::move(chunk));
  }
  const LlmCfg& cfg = context.cfg;
  mark_forced_chunks(chunks, cfg.keep_head_chunks, cfg.keep_tail_chunks);
  std::vector<std::string> asked;
  // Maps each position in the model's answer back to its chunk, since forced chunks are not sent:
  // with chunks 0 and 3 of four forced, scores 0 and 1 belong to chunks 1 and 2.
  std::vector<std::size_t> asked_index;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].forced) continue;
    asked.push_back(chunks[i].text);
    asked_index.push_back(i);
  }
  if (!asked.empty()) {
    // The time limit is at least 200 ms, even when a smaller one is configured.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::uint64_t>(cfg.max_latency_ms, 200));
    const auto scores = co_await score_chunks_with_model(deadline, context.state, *context.base, cfg, context.client,
                                                         context.task, std::move(asked));
    for (std::size_t k = 0; k < scores.size(); ++k) {
      // A score that is not finite leaves the chunk with its lexical score alone.
      if (!std::isfinite(scores[k])) continue;
      ChunkScore& chunk = chunks[asked_index[k]];
      // Lexical overlap outweighs the model: a model score of 0.8 and a lexical score of 0.4 give
      // 0.2 + 0.3 = 0.5.
      chunk.score = 0.25f * scores[k] + 0.75f * chunk.score;
    }
  }
  choose_chunks_to_keep(chunks, cfg, context.state->kept_by_threshold);
  JoinedChunks joined = join_kept_chunks(chunks);
  if (joined.dropped_tokens == 0) co_return std::nullopt;
  co_return std::move(joined.text);
}

// Characters of one message's replaced argument texts.
struct ArgSums {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};

asio::awaitable<void> shorten_arguments(Json& holder, ToolArgsContext& context, ArgSums& sums);

}  // namespace

asio::awaitable<std::optional<std::string>> llm_compress_item(const std::string& arguments, ToolArgsContext& context) {
  // Arguments that already carry a marker are skipped whole, so an earlier cut is not cut again.
  if (char_count(arguments) < kArgsMinChars || arguments.find(kLlmMarkerPrefix) != std::string::npos) {
    co_return std::nullopt;
  }
  auto parsed = parse_json(arguments);
  if (!parsed) co_return std::nullopt;
  const bool scored = tool_args_mode_of(context.cfg) == ToolArgsMode::scored;
  if (scored && !context.base) co_await fill_base(context);
  if (!parsed->is_object()) co_return std::nullopt;
  bool changed = false;
  for (auto& member : parsed->items()) {
    Json& value = member.value();
    if (!value.is_string()) continue;
    const std::string& text = value.get_ref<const std::string&>();
    // The limit holds for each value too: arguments made of two 1500-character strings pass the
    // first test but stay unchanged.
    if (char_count(text) < kArgsMinChars) continue;
    std::optional<std::string> candidate;
    if (!scored) {
      // A 2000-character value keeps 400 + 150 characters and reports 1450 as cut.
      candidate = cut_long_string(text, kDigestTail);
    } else if (context.base) {
      candidate = co_await scored_cut(text, context);
    }
    // Markers take room as well, so a candidate is used only when it is strictly shorter.
    if (candidate && char_count(*candidate) < char_count(text)) {
      value = std::move(*candidate);
      changed = true;
    }
  }
  if (!changed) co_return std::nullopt;
  co_return write_json_in_order(*parsed);
}

namespace {

// A string "arguments" member of `holder`, shortened in place.
asio::awaitable<void> shorten_arguments(Json& holder, ToolArgsContext& context, ArgSums& sums) {
  auto args = holder.find("arguments");
  if (args == holder.end() || !args->is_string()) co_return;
  const std::string old_text = args->get<std::string>();
  if (auto shorter = co_await llm_compress_item(old_text, context)) {
    sums.before += char_count(old_text);
    sums.after += char_count(*shorter);
    holder["arguments"] = std::move(*shorter);
  }
}

}  // namespace

asio::awaitable<void> compress_tool_call_arguments(std::vector<Json>& messages, std::size_t start,
                                                   ToolArgsContext& context, ReplaceTotals& totals) {
  for (std::size_t i = start; i < messages.size(); ++i) {
    Json& message = messages[i];
    if (!has_tool_calls(message)) continue;
    ArgSums sums;
    if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
      for (Json& call : *calls) {
        if (!call.is_object()) continue;
        auto function = call.find("function");
        if (function != call.end() && function->is_object()) co_await shorten_arguments(*function, context, sums);
      }
    }
    if (block_type(message) == "function_call") co_await shorten_arguments(message, context, sums);
    if (auto content = message.find("content"); content != message.end() && content->is_array()) {
      for (Json& block : *content) {
        if (block_type(block) != "tool_use" || !block.contains("input")) continue;
        // `input` is a JSON value rather than text, so it is written out for the shared routine
        // and the result is parsed back.
        const std::string written = write_json_in_order(block["input"]);
        auto shorter = co_await llm_compress_item(written, context);
        if (!shorter) continue;
        auto parsed = parse_json(*shorter);
        if (!parsed) continue;
        sums.before += char_count(written);
        sums.after += char_count(*shorter);
        block["input"] = std::move(*parsed);
      }
    }
    // Rewriting JSON can change its length outside the cut values too, so a message enters the
    // totals only with a net gain; its edits stay either way.
    if (sums.after < sums.before) {
      totals.chars_before += sums.before;
      totals.chars_after += sums.after;
    }
  }
}

}  // namespace tolvane
