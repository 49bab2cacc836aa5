/*
 * Shortens the messages or input items of a request body through one shared extraction call, and
 * puts the result in only when the call succeeded and changed something. Each entry point copies
 * the JSON array out, awaits the call and then edits the body; a failure is logged and the request
 * goes on. The skip count marks leading items that are already settled: none early, the plan's
 * reused prefix late, the remembered prefix for Responses input.
 */
#include "pipeline/extraction_steps.hpp"

#include <algorithm>

#include "common/sha256.hpp"
#include "compress/llm_compress.hpp"
#include "config/service_log.hpp"
#include "pipeline/prepare.hpp"

namespace tolvane {

namespace {

CompressionSummary summary_of(const LlmCompressOutcome& outcome) {
  return CompressionSummary{outcome.rule, outcome.reason, outcome.chars_before, outcome.chars_after, outcome.saved,
                            outcome.changed};
}

boost::asio::awaitable<Result<LlmCompressOutcome>> run_extraction(const ExtractionContext& context,
                                                                 std::vector<Json> items, std::size_t skip) {
  co_return co_await llm_compress_request(std::move(items), skip, context.compression, context.state->llm_scorer,
                                          context.client);
}

std::vector<Json> items_of(const Json& array) { return std::vector<Json>(array.begin(), array.end()); }

}  // namespace

boost::asio::awaitable<CompressionSummary> extract_early(const ExtractionContext& context, Json& body) {
  if (!body.is_object()) co_return CompressionSummary{};
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) co_return CompressionSummary{};
  auto result = co_await run_extraction(context, items_of(*messages), 0);
  if (!result) {
    warn_llm_extraction_fallback(result.error_message());
    co_return CompressionSummary{};
  }
  if (!result->changed) co_return CompressionSummary{};
  body["messages"] = Json(result->messages);
  CompressionSummary early = summary_of(*result);
  early.compressed = true;
  co_return early;
}

boost::asio::awaitable<void> extract_late(const ExtractionContext& context, const CacheLayer& layer, Json& body,
                                          PreparedBody& prepared) {
  if (!body.is_object()) co_return;
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) co_return;
  const CachePlan& plan = prepared.plan;
  // Only indexes from start up to n may be rewritten. With reused 6, total 9 and nine messages,
  // start is 6 and n is 9, so messages 6 to 8 can change and the reused prefix keeps its bytes.
  const std::size_t start = static_cast<std::size_t>(std::min(plan.reused, plan.total));
  const std::size_t n = std::min<std::size_t>(messages->size(), static_cast<std::size_t>(plan.total));
  if (start >= n) co_return;

  // This copy stays behind while run_extraction consumes its own, because the loop below compares
  // old and new items to find the changed ones.
  std::vector<Json> before = items_of(*messages);
  auto result = co_await run_extraction(context, before, start);
  if (!result) {
    warn_llm_extraction_fallback(result.error_message());
    co_return;
  }
  if (!result->changed) co_return;
  // Changes are applied by index, so a different count could put text on the wrong message; the
  // result is dropped before body or store is touched.
  if (result->messages.size() != n) {
    log_warning("LLM 抽取返回的消息条数与输入不一致，已跳过本轮写回");
    co_return;
  }
  IndexedValues contents;
  IndexedValues tool_calls;
  Json& target = body["messages"];
  for (std::size_t i = start; i < n; ++i) {
    const Json& old_item = before[i];
    const Json& new_item = result->messages[i];
    if (old_item == new_item) continue;
    target[i] = new_item;
    auto content_of = [](const Json& item) {
      auto it = item.is_object() ? item.find("content") : item.end();
      return item.is_object() && it != item.end() ? *it : Json();
    };
    if (content_of(old_item) != content_of(new_item)) contents.emplace_back(i, content_of(new_item));
    if (new_item.is_object() && new_item.contains("tool_calls")) {
      const bool same = old_item.is_object() && old_item.contains("tool_calls") &&
                        old_item["tool_calls"] == new_item["tool_calls"];
      if (!same) tool_calls.emplace_back(i, new_item["tool_calls"]);
    }
  }
  write_back_compressed(layer, plan.conversation_id, contents, tool_calls);
  merge_late_extraction(prepared.summary, summary_of(*result));
}

boost::asio::awaitable<CompressionSummary> extract_responses_input(const ExtractionContext& context, Json& body) {
  if (!body.is_object()) co_return CompressionSummary{};
  std::string key;
  if (auto k = body.find("prompt_cache_key"); k != body.end() && k->is_string()) key = k->get<std::string>();
  auto input = body.find("input");
  if (input == body.end() || !input->is_array()) co_return CompressionSummary{};
  std::vector<Json> items = items_of(*input);
  if (items.empty() || key.empty()) co_return CompressionSummary{};

  // Taken from the items as they arrived, before extraction, because a later turn is matched by
  // its incoming items and not by their shortened forms.
  std::vector<std::string> fingerprints;
  fingerprints.reserve(items.size());
  for (const Json& item : items) fingerprints.push_back(sha256_hex(write_json(item)));

  ExtractionMemory& memory = context.state->llm_scorer->extraction_memory;
  const ExtractionMemory::Entries stored = memory.find(key).value_or(ExtractionMemory::Entries{});
  std::size_t matched = 0;
  // Counts the common leading run. Stored a, b, c against incoming a, b, x, y gives 2: a and b are
  // replayed, x and y are open to extraction, and c is absent from the new entries.
  while (matched < stored.size() && matched < fingerprints.size() && stored[matched].first == fingerprints[matched]) {
    ++matched;
  }

  auto result = co_await run_extraction(context, items, matched);
  std::vector<Json> sent = items;
  bool changed = false;
  CompressionSummary summary;
  // No return on failure: the matched prefix must still be replayed, and the new items are
  // remembered in their original form, so a later match repeats them unshortened.
  if (!result) {
    log_warning("Responses 抽取失败，原文透传: " + result.error_message());
    context.state->llm_scorer->fallbacks.fetch_add(1);
  } else if (result->changed) {
    sent = result->messages;
    changed = true;
    summary = summary_of(*result);
  }
  // Replay what was sent last time for the matched prefix, so the upstream sees the same bytes,
  // also on a turn whose new items had nothing to cut.
  const std::size_t replay = std::min({stored.size(), matched, sent.size()});
  bool replayed = false;
  for (std::size_t i = 0; i < replay; ++i) {
    if (sent[i] == stored[i].second) continue;
    sent[i] = stored[i].second;
    replayed = true;
  }

  ExtractionMemory::Entries entries;
  const std::size_t keep = std::min(fingerprints.size(), sent.size());
  for (std::size_t i = 0; i < keep; ++i) entries.emplace_back(fingerprints[i], sent[i]);
  memory.store(key, std::move(entries));

  // The summary covers this turn's extraction alone, so a pure replay rewrites the body but
  // returns an empty summary.
  if (changed || replayed) body["input"] = Json(sent);
  co_return summary;
}

}  // namespace tolvane
