/*
 * Compresses message texts with the given compressor and combines the summaries of passes that ran
 * at different times. Messages keep their number and order: each is copied unchanged or with its
 * content replaced, and the results go into a new body while the input stays untouched. When a
 * merge changes a summary, it leaves chars_before equal to chars_after plus saved without letting
 * unsigned arithmetic wrap.
 */
#include "pipeline/message_compression.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>

#include "cache/change_classification.hpp"
#include "cache/fingerprints.hpp"
#include "common/unix_time.hpp"
#include "config/service_log.hpp"

namespace tolvane {

namespace {

bool is_compressed_role(const std::string& role) {
  return role == "system" || role == "user" || role == "tool" || role == "function";
}

std::string joined_rule(const std::string& first, const std::string& second) {
  return first.empty() ? second : first + "+" + second;
}

std::atomic<std::int64_t> last_fallback_warning_s{0};

}  // namespace

std::pair<Json, CompressionSummary> compress_request_messages(const Json& body, const Compressor& compressor) {
  CompressionSummary summary;
  if (!body.is_object()) return {body, summary};
  auto messages_it = body.find("messages");
  if (messages_it == body.end() || !messages_it->is_array() || messages_it->empty()) return {body, summary};

  const std::uint64_t last_n = read_compressor_settings(compressor).last_n_messages;
  const std::size_t count = messages_it->size();
  // Messages below this index may be compressed lossily. With 10 messages and last_n 4 the
  // boundary is 6, so indexes 0 to 5 are lossy and 6 to 9 are not. A last_n of 10 or more gives 0,
  // which also keeps the subtraction from wrapping.
  const std::size_t boundary = last_n >= count ? 0 : count - static_cast<std::size_t>(last_n);
  DedupTables tables;

  Json messages = Json::array();
  for (std::size_t index = 0; index < count; ++index) {
    const Json& message = (*messages_it)[index];
    const std::string role = message.is_object() ? message_role(message) : std::string();
    auto content = message.is_object() ? message.find("content") : message.end();
    // Other roles, entries that are not objects, and missing or differently typed content pass
    // through as they are.
    if (!message.is_object() || !is_compressed_role(role) || content == message.end() ||
        !(content->is_string() || content->is_array())) {
      messages.push_back(message);
      continue;
    }
    const bool tool_output = role == "tool" || role == "function";
    const bool lossy = index < boundary;
    Json copy = message;
    if (content->is_string()) {
      CompressResult result = compress_message_text(compressor, content->get_ref<const std::string&>(), lossy,
                                                    index, tables.texts, tables.blocks, tool_output);
      copy["content"] = result.text;
      accumulate_compression_outcome(summary, result);
    } else {
      ContentCompression result = compress_content_value(*content, compressor, lossy, tool_output);
      copy["content"] = std::move(result.parts);
      accumulate_compression_outcome(summary, result.totals);
    }
    messages.push_back(std::move(copy));
  }
  Json out = body;
  out["messages"] = std::move(messages);
  return {std::move(out), std::move(summary)};
}

// The early pass ran first, so its chars_before is kept: early 1000 to 600 and a summary ending at
// 450 give 550 saved. A summary with chars_after 0 takes the early value, and the cap at before
// keeps the subtraction from wrapping.
void merge_early_extraction(CompressionSummary& summary, const CompressionSummary& early) {
  if (!early.compressed) return;
  summary.compressed = true;
  const std::uint64_t before = early.chars_before;
  std::uint64_t after = summary.chars_after == 0 ? early.chars_after : summary.chars_after;
  after = std::min(after, before);
  summary.chars_before = before;
  summary.chars_after = after;
  summary.saved = before - after;
  summary.rule = summary.rule.empty() ? early.rule : early.rule + "+" + summary.rule;
}

// Savings add up: 1000 before with 400 saved, merged with 500 before and 300 saved, gives 1000
// before, 700 saved and 300 after. The sum saturates, and before is raised to at least saved so
// that after cannot wrap. late.compressed is not checked, so call this only for an extraction that
// took effect.
void merge_late_extraction(CompressionSummary& summary, const CompressionSummary& late) {
  summary.compressed = true;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  summary.saved = late.saved > max - summary.saved ? max : summary.saved + late.saved;
  summary.chars_before = std::max({summary.chars_before, late.chars_before, summary.saved});
  summary.chars_after = summary.chars_before - summary.saved;
  summary.rule = joined_rule(summary.rule, late.rule);
}

void warn_llm_extraction_fallback(std::string_view error) {
  const std::int64_t now = unix_now();
  const std::int64_t last = last_fallback_warning_s.load(std::memory_order_relaxed);
  // Zero means no warning yet, so the first one passes; after that, 59 seconds is too soon and 60
  // is enough.
  if (last != 0 && now - last < 60) return;
  last_fallback_warning_s.store(now, std::memory_order_relaxed);
  log_warning("LLM 抽取不可用，已回退规则压缩: " + std::string(error));
}

}  // namespace tolvane
