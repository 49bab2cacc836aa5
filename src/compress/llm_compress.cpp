/*
 * Runs one extraction pass over a request: eligible texts are rewritten at once or queued as chunk
 * plans, a scoring URL is chosen, the plans are cut one after another, and tool-call arguments
 * come last. An Extraction object carries the settings, the URL, the flags and the character
 * totals from step to step. The order matters: cut_plan reads the URL that choose_scoring_path
 * sets, and settle_failure_streak reads the flags that cut_plan sets. Plans address their text by
 * message index and slot, so messages must not be added, removed or reordered while plans are
 * pending.
 */
#include "compress/llm_compress.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "common/unicode.hpp"
#include "compress/llama_server.hpp"
#include "compress/llm_extraction_plan.hpp"
#include "compress/llm_markers.hpp"
#include "compress/llm_modes.hpp"
#include "compress/llm_tool_args.hpp"
#include "compress/model_scoring.hpp"
#include "compress/scoring_requests.hpp"
#include "config/config.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvane {

namespace asio = boost::asio;

namespace {

// A summary of the dropped chunks is requested up to and including this many dropped tokens.
constexpr std::uint64_t kSummaryMaxDroppedTokens = 3000;

// The working state of one call; nothing of it outlives the call.
struct Extraction {
  // Borrowed from the caller's settings, which must stay alive until the coroutine finishes,
  // across its suspensions.
  const LlmCfg& cfg;
  std::shared_ptr<LlmScorerState> state;
  std::shared_ptr<HttpClient> client;
  std::string task;
  // Empty while there is no usable scoring address; model scoring and summaries are then skipped.
  std::optional<std::string> base;
  // Model scoring is configured and not paused; this can be true while `base` is empty.
  bool model_active = false;
  // Set once chunks of some plan are put to the model.
  bool attempted = false;
  // Set once at least one finite score has come back.
  bool obtained = false;
  ReplaceTotals totals;
};

// "host/v1//" becomes "host/v1"; "/" alone becomes empty, which choose_scoring_path counts as a
// fallback.
std::string trimmed_base(std::string_view base) {
  std::string_view b = trim(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

// Step C and D over the messages of the range: rewrites what is rewritten at once and returns
// the plans waiting for scores.
std::vector<ItemChunkPlan> examine_messages(std::vector<Json>& messages, std::size_t start,
                                            std::optional<std::size_t> task_user, Extraction& x) {
  // One budget serves all messages, so earlier texts draw on it first. The floors keep a tiny or
  // zero setting usable: a plan needs at least 2 chunks.
  ScanBudget budget{std::max<std::uint64_t>(x.cfg.max_scan_tokens, 256),
                    std::max<std::uint64_t>(x.cfg.max_chunks, 2)};
  std::vector<ItemChunkPlan> plans;
  for (std::size_t i = start; i < messages.size(); ++i) {
    // The message that gave the task its newest user text is not shortened.
    if (task_user && *task_user == i) continue;
    for (const ItemText& item : extraction_texts(messages[i])) {
      const std::size_t chars = char_count(item.text);
      x.state->scanned_chars.fetch_add(chars);
      // A text that already holds a marker is not cut a second time. Such texts and short ones
      // still count as scanned, because the counter is raised first.
      if (item.text.find(kLlmMarkerPrefix) != std::string::npos || chars < x.cfg.min_chars) continue;
      TextDecision decision = decide_text(i, item, x.cfg, x.task, budget);
      if (decision.json) x.state->protected_json.fetch_add(1);
      if (decision.code) x.state->protected_code.fetch_add(1);
      // A decision may hold neither a replacement nor a plan; the text then stays as it is.
      if (decision.replacement) {
        replace_item_text(messages, i, item.slot, item.text, *decision.replacement, x.totals);
      }
      if (decision.plan) plans.push_back(std::move(*decision.plan));
    }
  }
  return plans;
}

// Step E: whether model scoring is active and, when asked for, the scoring base URL.
asio::awaitable<void> choose_scoring_path(const std::vector<Json>& messages, std::size_t start, bool have_plans,
                                          Extraction& x) {
  bool tool_call = false;
  for (std::size_t i = start; i < messages.size() && !tool_call; ++i) tool_call = has_tool_calls(messages[i]);
  const bool paused = scoring_pause_left_ms(*x.state) > 0;
  const bool wants_model = x.cfg.model_score || uses_api_form(x.cfg);
  x.model_active = wants_model && !paused;
  // During a pause no address is looked up and no server is started, so `base` stays empty and
  // summaries are off as well.
  if (paused) co_return;
  const bool scored_args = tool_args_mode_of(x.cfg) == ToolArgsMode::scored && tool_call;
  // An address is sought only for plans that want model scores or for tool calls in scored mode. A
  // summary setting alone does not start a server.
  if (!(wants_model && have_plans) && !scored_args) co_return;
  if (uses_api_form(x.cfg)) {
    const std::string base = trimmed_base(x.cfg.resolved_api_base);
    if (base.empty()) {
      x.state->fallbacks.fetch_add(1);
    } else {
      x.base = base;
    }
    co_return;
  }
  auto url = co_await ensure_llama_server(*x.state, x.cfg, x.client);
  if (url) {
    x.base = std::move(url.value());
    co_return;
  }
  x.state->fallbacks.fetch_add(1);
  // A warming server counts as a fallback but not as a failure; other start errors count as both.
  if (url.error_message() != kLlmWarming) record_scoring_failure(*x.state);
}

std::string omitted_text(const std::vector<ChunkScore>& chunks) {
  std::vector<std::string_view> dropped;
  for (const ChunkScore& chunk : chunks) {
    if (!chunk.keep) dropped.push_back(chunk.text);
  }
  return join_texts(dropped, "\n");
}

// Steps F and G for one plan.
asio::awaitable<void> cut_plan(std::vector<Json>& messages, ItemChunkPlan& plan,
                               std::chrono::steady_clock::time_point deadline, Extraction& x) {
  // Forced chunks are marked first, so they are never sent to the model.
  mark_forced_chunks(plan.chunks, x.cfg.keep_head_chunks, x.cfg.keep_tail_chunks);
  std::vector<std::string> asked;
  std::vector<std::size_t> asked_index;
  for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
    if (plan.chunks[i].forced) continue;
    asked.push_back(plan.chunks[i].text);
    asked_index.push_back(i);
  }
  if (x.model_active && x.base && !asked.empty()) {
    x.attempted = true;
    const auto scores =
        co_await score_chunks_with_model(deadline, x.state, *x.base, x.cfg, x.client, x.task, std::move(asked));
    // Scores come back in the order asked, and asked_index leads each to its chunk. With chunks 0
    // and 3 of four forced, asked_index is {1, 2} and scores[1] belongs to chunk 2.
    for (std::size_t k = 0; k < scores.size(); ++k) {
      // A score that is not finite leaves the chunk's lexical score untouched.
      if (!std::isfinite(scores[k])) continue;
      x.obtained = true;
      ChunkScore& chunk = plan.chunks[asked_index[k]];
      // The model has a quarter of the weight: model 8 and lexical 4 give 2 + 3 = 5.
      chunk.score = 0.25f * scores[k] + 0.75f * chunk.score;
    }
  }
  choose_chunks_to_keep(plan.chunks, x.cfg, x.state->kept_by_threshold);
  const std::string old_text = output_item_text(messages[plan.item_index], plan.slot);
  JoinedChunks joined = join_kept_chunks(plan.chunks);
  if (joined.dropped_tokens == 0) co_return;
  std::string new_text = std::move(joined.text);
  // The summary is optional: without one, the joined text is used alone. Its marker prefix makes
  // examine_messages pass over the text if it comes by again.
  if (joined.dropped_tokens <= kSummaryMaxDroppedTokens && x.cfg.summary && x.base) {
    if (auto summary = co_await summarize_omitted(x.cfg, *x.base, x.client, omitted_text(plan.chunks))) {
      new_text += "\n";
      new_text += kLlmMarkerPrefix;
      new_text += kLlmSummaryMarker;
      new_text += *summary;
      new_text += "\n";
    }
  }
  replace_item_text(messages, plan.item_index, plan.slot, old_text, new_text, x.totals);
}

// Step H: the failure streak after a pass that asked the model.
void settle_failure_streak(Extraction& x) {
  if (!x.attempted) return;
  // One finite score from any plan ends the streak, even if other plans got none.
  if (x.obtained) {
    reset_scoring_failures(*x.state);
  } else if (uses_api_form(x.cfg) || x.state->server.warmed->load()) {
    // A local server that has not finished its first warm-up does not count.
    record_scoring_failure(*x.state);
  }
}

}  // namespace

asio::awaitable<Result<LlmCompressOutcome>> llm_compress_request(std::vector<Json> messages, std::size_t start,
                                                                 const CompressionCfg& settings,
                                                                 std::shared_ptr<LlmScorerState> state,
                                                                 std::shared_ptr<HttpClient> client) {
  LlmCompressOutcome outcome;
  const LlmCfg& cfg = settings.llm;
  // A null state is treated like a disabled setting because the later steps dereference it.
  if (messages.empty() || !settings.enabled || !cfg.enabled || !state) {
    outcome.messages = std::move(messages);
    co_return outcome;
  }
  // The task comes from the whole list, including messages before `start`.
  TaskText task = build_task_text(messages);
  if (task.text.empty()) {
    outcome.messages = std::move(messages);
    co_return outcome;
  }
  // A `start` past the end becomes an empty range.
  start = std::min(start, messages.size());
  Extraction x{cfg, state, client, std::move(task.text), std::nullopt, false, false, false, {}};

  std::vector<ItemChunkPlan> plans = examine_messages(messages, start, task.user_index, x);
  co_await choose_scoring_path(messages, start, !plans.empty(), x);
  if (!plans.empty()) {
    const auto began = std::chrono::steady_clock::now();
    // All plans share this deadline, so with a 1000 ms limit a first plan taking 700 ms leaves 300
    // ms for the rest. It is set after choose_scoring_path, so waiting there does not use it up.
    const auto deadline = began + std::chrono::milliseconds(std::max<std::uint64_t>(cfg.max_latency_ms, 200));
    for (ItemChunkPlan& plan : plans) co_await cut_plan(messages, plan, deadline, x);
    if (x.model_active) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
      state->latency_total_ms.fetch_add(static_cast<std::uint64_t>(ms));
      state->latency_samples.fetch_add(1);
    }
  }
  // Settled before the tool-call arguments, so the flags reflect the scoring of plans alone.
  settle_failure_streak(x);
  if (tool_args_mode_of(cfg) != ToolArgsMode::off) {
    ToolArgsContext context{cfg, x.task, x.base, state, client};
    co_await compress_tool_call_arguments(messages, start, context, x.totals);
  }

  outcome.chars_before = x.totals.chars_before;
  outcome.chars_after = x.totals.chars_after;
  // Totals of 5000 before and 3200 after give 1800 saved. Without any replacement both are zero
  // and the outcome stays unchanged.
  if (outcome.chars_after > 0 && outcome.chars_after < outcome.chars_before) {
    outcome.changed = true;
    outcome.saved = outcome.chars_before - outcome.chars_after;
    outcome.rule = "llm";
    state->requests.fetch_add(1);
    state->saved_chars.fetch_add(outcome.saved);
    state->dropped_chars.fetch_add(outcome.saved);
  }
  outcome.messages = std::move(messages);
  co_return outcome;
}

}  // namespace tolvane
