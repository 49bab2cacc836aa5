// The per-answer log lines of compression and upstream cache use.
#include <charconv>
#include <cstdio>

#include "common/unicode.hpp"
#include "config/service_log.hpp"
#include "pipeline/request_stats_guard.hpp"

namespace tolvane {
namespace {

// Turns one answer's compression totals, cache plan and upstream usage into log lines with a level
// each, then writes them. The builder only returns (level, text) pairs; the logging function takes
// the totals and plan from the guard and sends the pairs to the service log in order. The helpers
// append to the caller's string, so a line grows in place. An answer with no compression, no
// enabled non-empty plan and no injection flags gives no lines.
std::string num(std::uint64_t value) { return std::to_string(value); }

// Appends a count in decimal, padded with spaces to `width` on the left or on the right; the
// line of every answer is built in one string instead of a chain of temporaries.
void append_count(std::string& out, std::uint64_t value, std::size_t width, bool pad_on_left) {
  // A 64-bit count has at most 20 digits, so to_chars cannot run out of room. It writes no
  // terminator, hence the length taken from its end pointer.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const std::size_t length = static_cast<std::size_t>(end - digits);
  // Compared before subtracting, as the unsigned difference would wrap. A count wider than its
  // field is written whole: 12345 at width 4 takes five characters.
  const std::size_t padding = length < width ? width - length : 0;
  if (pad_on_left) out.append(padding, ' ');
  out.append(digits, length);
  if (!pad_on_left) out.append(padding, ' ');
}

// The line's prefix: the protocol label padded to nine characters, in brackets.
std::string_view line_prefix(std::string_view inbound) {
  if (inbound == "anthropic") return "[ANTHROPIC] ";
  if (inbound == "responses") return "[RESPONSES] ";
  return "[OPENAI   ] ";
}

void append_upstream_part(std::string& out, const std::optional<UsageRecord>& usage) {
  // A zero total is reported as unknown too, which also keeps the division below from dividing by
  // zero.
  if (!usage || usage->input_total == 0) {
    out += "上游缓存 未知";
    return;
  }
  // As printf's "%.0f" writes the share (to_chars with a precision is specified so).
  char pct[32];
  // Converted to double first, since integer division would lose the fraction: 2 of 3 gives 66.67,
  // written as "67".
  const auto end = std::to_chars(pct, pct + sizeof pct,
                                 static_cast<double>(usage->cache_read) * 100.0 /
                                     static_cast<double>(usage->input_total),
                                 std::chars_format::fixed, 0)
                       .ptr;
  out += "上游缓存 ";
  append_count(out, usage->cache_read, 0, true);
  out += '/';
  append_count(out, usage->input_total, 0, true);
  out += " tok (";
  out.append(pct, end);
  out += "%, ";
  out += usage->flavor.empty() ? std::string_view("unknown") : std::string_view(usage->flavor);
  out += ')';
}

}  // namespace

// Lines come in a fixed order: compression, cache reuse with its warnings, then injection notices.
// Each group has its own condition, so one can appear without the others.
std::vector<std::pair<std::string_view, std::string>> upstream_cache_log_lines(
    const CompressionTotals& summary, const CachePlan& plan,
    const std::optional<UsageRecord>& usage, std::uint64_t answer_bytes,
    const Json& prepared_body, std::string_view inbound) {
  std::vector<std::pair<std::string_view, std::string>> lines;
  const std::string prefix(line_prefix(inbound));  // short enough to need no allocation
  if (summary.compressed) {
    // Four characters count as one token, rounded down: 4003 characters give 1000. The body is
    // serialized only for this line, so uncompressed requests skip that cost.
    const std::uint64_t input_estimate = char_count(write_json(prepared_body)) / 4;
    lines.emplace_back(kInfo, prefix + "压缩 " + num(summary.chars_before) + " -> " +
                                  num(summary.chars_after) + " 字符 (节省 " + num(summary.saved) +
                                  ") 规则 " + summary.rule + "  输入≈" + num(input_estimate) +
                                  " tok  输出≈" + num(answer_bytes / 4) + " tok");
  }
  if (plan.cache_enabled && plan.total > 0) {
    std::string line;
    line.reserve(prefix.size() + 160 + plan.conversation_id.size());
    line += prefix;
    line += "缓存复用 ";
    // Fixed widths keep the columns of successive lines aligned: 12 of 40 becomes "  12/40  ".
    append_count(line, plan.reused, 4, true);
    line += '/';
    append_count(line, plan.total, 4, false);
    line += " 条  冻结 ";
    append_count(line, plan.frozen_prefix, 3, true);
    line += "  封存 ";
    append_count(line, plan.sealed, 2, true);
    line += "  新增 ";
    append_count(line, plan.new_messages, 3, true);
    line += "  ";
    append_upstream_part(line, usage);
    line += "  conv=";
    line += plan.conversation_id;
    lines.emplace_back(kInfo, std::move(line));
    if (!plan.breakpoints.empty()) {
      // Only the first breakpoint is detailed; the suffix counts them all, this one included, so
      // three give " 等 3 处".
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
  // Outside the plan block, so injection is logged even when the reuse line was left out.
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
  // The loop keeps the returned vector alive, so binding its pairs by reference is valid
  // throughout.
  for (const auto& [level, text] :
       upstream_cache_log_lines(guard.summary(), guard.plan(), usage, answer_bytes,
                                prepared_body, inbound)) {
    log_line(level, text);
  }
}

}  // namespace tolvane
