// The per-answer log lines of compression and upstream cache use.
#include <cstdio>

#include "common/unicode.hpp"
#include "config/service_log.hpp"
#include "pipeline/request_stats_guard.hpp"

namespace tolvane {
namespace {

// Pads by characters, as the console shows them, not by bytes.
std::string pad_right(std::string text, std::size_t width) {
  const std::size_t chars = char_count(text);
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

std::string pad_left(std::string text, std::size_t width) {
  const std::size_t chars = char_count(text);
  if (chars < width) text.insert(0, width - chars, ' ');
  return text;
}

std::string num(std::uint64_t value) { return std::to_string(value); }

std::string protocol_label(std::string_view inbound) {
  if (inbound == "anthropic") return "ANTHROPIC";
  if (inbound == "responses") return "RESPONSES";
  return "OPENAI";
}

std::string upstream_part(const std::optional<UsageRecord>& usage) {
  if (!usage || usage->input_total == 0) return "上游缓存 未知";
  char pct[64];
  std::snprintf(pct, sizeof pct, "%.0f",
                static_cast<double>(usage->cache_read) * 100.0 /
                    static_cast<double>(usage->input_total));
  return "上游缓存 " + num(usage->cache_read) + "/" + num(usage->input_total) + " tok (" + pct +
         "%, " + (usage->flavor.empty() ? std::string("unknown") : usage->flavor) + ")";
}

}  // namespace

std::vector<std::pair<std::string_view, std::string>> upstream_cache_log_lines(
    const CompressionTotals& summary, const CachePlan& plan,
    const std::optional<UsageRecord>& usage, std::uint64_t answer_bytes,
    const Json& prepared_body, std::string_view inbound) {
  std::vector<std::pair<std::string_view, std::string>> lines;
  const std::string prefix = "[" + pad_right(protocol_label(inbound), 9) + "] ";
  if (summary.compressed) {
    const std::uint64_t input_estimate = char_count(write_json(prepared_body)) / 4;
    lines.emplace_back(kInfo, prefix + "压缩 " + num(summary.chars_before) + " -> " +
                                  num(summary.chars_after) + " 字符 (节省 " + num(summary.saved) +
                                  ") 规则 " + summary.rule + "  输入≈" + num(input_estimate) +
                                  " tok  输出≈" + num(answer_bytes / 4) + " tok");
  }
  if (plan.cache_enabled && plan.total > 0) {
    lines.emplace_back(kInfo, prefix + "缓存复用 " + pad_left(num(plan.reused), 4) + "/" +
                                  pad_right(num(plan.total), 4) + " 条  冻结 " +
                                  pad_left(num(plan.frozen_prefix), 3) + "  封存 " +
                                  pad_left(num(plan.sealed), 2) + "  新增 " +
                                  pad_left(num(plan.new_messages), 3) + "  " +
                                  upstream_part(usage) + "  conv=" + plan.conversation_id);
    if (!plan.breakpoints.empty()) {
      const SealBreakpoint& first = plan.breakpoints.front();
      const std::string more =
          plan.breakpoints.size() > 1 ? " 等 " + num(plan.breakpoints.size()) + " 处" : "";
      lines.emplace_back(kWarning, prefix + "前缀断点 @msg#" + num(first.message_index) +
                                       "  原因=封存  节省 " + num(first.saved_tokens_est) +
                                       " 字符  重算≈" + num(first.refill_tokens_est) + " 条" +
                                       more);
    }
    if (plan.relation == RelationKind::kRewrite) {
      lines.emplace_back(kWarning,
                         prefix + "会话历史被客户端重写，冻结前缀无法复用，已按新前缀重建");
    }
  }
  if (plan.breakpoints_injected) {
    lines.emplace_back(kInfo,
                       prefix + "Anthropic cache_control 断点已注入 (system/tools/末条/倒数 user)");
  }
  if (plan.responses_key) lines.emplace_back(kInfo, prefix + "Responses prompt_cache_key 已注入");
  return lines;
}

void log_upstream_cache_use(const RequestStatsGuard& guard, const std::optional<UsageRecord>& usage,
                            std::uint64_t answer_bytes, const Json& prepared_body,
                            std::string_view inbound) {
  for (const auto& [level, text] :
       upstream_cache_log_lines(guard.summary(), guard.plan(), usage, answer_bytes,
                                prepared_body, inbound)) {
    log_line(level, text);
  }
}

}  // namespace tolvane
