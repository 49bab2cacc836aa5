/*
 * Explains why prompt caching did or did not work. A cache layer is first copied into a plain JSON
 * engine report under its lock; that report and the upstream statistics then go through two
 * independent readers, one producing ranked findings with advice and one producing summary
 * figures. Both readers work on JSON alone and treat missing or mistyped members as zero or
 * absent, so they also run with an empty engine report when there is no layer. Cause ids link the
 * conversations, the counts and the text table.
 */
#include "cache/cache_diagnosis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cache_stats.hpp"

namespace tolvane {
namespace {

// One row of display text. The level also decides the sorting of findings, and the detail may hold
// "{}" marks that are filled in before display.
struct CauseText {
  std::string_view id;
  std::string_view level;
  std::string_view title;
  std::string_view detail;
  std::string_view advice;
};

// The findings' texts by cause id; kNewConversation serves every id without a row.
constexpr CauseText kCauseTexts[] = {
    {"reorder", "warn", "消息顺序抖动", "同一批消息顺序变化，最长公共前缀在变化处被截断。",
     "让 agent 按固定顺序写入历史（assistant → tool_result），并发写入时按轮次串行化。"},
    {"truncate", "info", "历史被截断", "本轮历史比上一轮短（上下文裁剪/分支回溯），只能复用较短前缀。",
     "无（客户端主动裁剪）；如非预期，检查上下文窗口裁剪策略。"},
    {"dynamic_time", "warn", "时间戳污染前缀",
     "系统提示或历史消息里每轮变化的时间戳，把公共前缀提前截断。",
     "把时间等易变内容移到本轮消息的末尾（动态尾部），或把该行格式加入 cache.volatile.patterns。"},
    {"dynamic_uuid", "warn", "随机 ID 污染前缀", "session/request/uuid 等每轮变化的值出现在缓存前缀内。",
     "把 ID 从 system/历史消息中移除，改为在尾部动态注入；或补充 volatile 剥离规则。"},
    {"model_switch", "warn", "模型切换", "模型属于缓存命名空间，同一会话换模型必然重建缓存。",
     "会话内固定模型；确需切换时按新会话处理，不要混用历史。"},
    {"tools_changed", "warn", "工具列表变化", "tools 的顺序或内容变化，tools 段前缀失效。",
     "保持 tools 稳定；确认 cache.canonical_tools 已开启（默认开启）。"},
    {"system_changed", "warn", "系统提示变化",
     "Anthropic system / Responses instructions 变化，系统段前缀失效。",
     "固定系统提示；每轮变化的内容改走动态尾部。"},
    {"first_msg_changed", "warn", "首条消息变化",
     "第一条消息（通常是 system）变化，整条前缀链从头重建。",
     "固定第一条消息；变化内容放到尾部，或补充易变行剥离规则。"},
    {"content_change", "warn", "历史消息被改写", "已经发送过的旧消息内容发生变化，之前的缓存整体失效。",
     "不要回改历史消息；需要修正时追加一条新消息说明，而不是修改原文。"},
    {"ttl_expired", "warn", "会话缓存过期",
     "最近 {} 分钟内有会话因空闲超过 {} 秒被淘汰，下一轮只能重建前缀。",
     "提高 cache.conversation_ttl_s，或让 agent 在推理期间保持同一会话的心跳请求，避免前缀过期。"},
    {"evicted", "warn", "会话被 LRU 淘汰", "并发会话数超过 cache.max_conversations，旧会话被挤出内存。",
     "提高 cache.max_conversations，或减少并行 agent 数量。"},
    {"provider_no_cache", "warn", "上游未返回缓存命中",
     "请求已被本地稳定化，但上游 usage 里没有任何缓存命中字段。",
     "确认上游网关/代理是否透传 prompt cache 计数，或该模型是否支持前缀缓存。"},
    {"high_entropy", "warn", "理论命中与实际不符",
     "本地可复用前缀约 {}%，上游实际命中 {}%，差异说明前缀在服务端仍未稳定。",
     "检查是否有多个上游节点轮询（缓存不共享）；固定供应商/模型，并确认网关未在服务端改写请求。"},
};
// Its id is empty because the finding carries the id that was asked for. Conversations counted as
// "idle" also end up with this text.
constexpr CauseText kNewConversation = {"", "info", "新建会话", "没有找到可复用的历史，属于会话首轮。",
                                        "无（正常冷启动）。"};

// The reference points into constant tables, so it stays valid for the whole run.
const CauseText& texts_of(std::string_view id) {
  for (const CauseText& row : kCauseTexts) {
    if (row.id == id) return row;
  }
  return kNewConversation;
}

// Replaces each "{}" in turn by the next argument.
std::string fill(std::string_view text, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  while (true) {
    const auto mark = text.find("{}");
    // Marks left over when the arguments run out stay in the text, and surplus arguments are
    // ignored. Inserted text is never searched again, so an argument containing "{}" is harmless.
    if (mark == std::string_view::npos || next == args.size()) break;
    out.append(text.substr(0, mark));
    out += args[next++];
    text.remove_prefix(mark + 2);
  }
  out.append(text);
  return out;
}

Json finding(std::string_view id, std::uint64_t count, std::string detail) {
  const CauseText& t = texts_of(id);
  return Json{{"advice", std::string(t.advice)}, {"count", count},
              {"detail", std::move(detail)},     {"id", std::string(id)},
              {"level", std::string(t.level)},   {"title", std::string(t.title)}};
}

// The row's detail goes out as it stands, marks included, so a text that needs numbers must use
// the overload above.
Json finding(std::string_view id, std::uint64_t count) {
  return finding(id, count, std::string(texts_of(id).detail));
}

// The pointer refers into the given object and lasts only while that object is alive and
// unchanged. A member that holds JSON null still gives a pointer, not a null one.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The cause counts: the statistics' "causes", else the engine's "cause_counts", else none.
const Json* cause_counts(const Json& engine, const Json& stats) {
  // An empty "causes" object still wins over the engine's counts; only a missing or non-object one
  // falls through.
  if (const Json* causes = member(stats, "causes"); causes && causes->is_object()) return causes;
  if (const Json* counts = member(engine, "cause_counts"); counts && counts->is_object()) {
    return counts;
  }
  return nullptr;
}

std::int64_t json_signed_or_zero(const Json* value) {
  if (value == nullptr) return 0;
  // Unsigned values are tested first because they also pass the integer test below. Those beyond
  // the signed range are capped, and fractions or text give 0.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return 0;
}

// Fractions count here, while the JSON null written for an unknown prefix share reads as 0.
double json_number_or_zero(const Json* value) {
  return value != nullptr && value->is_number() ? value->get<double>() : 0.0;
}

// Drop records of one reason within the window before now (a record from the future is not).
std::uint64_t recent_drops_of(const Json& drops, std::string_view reason, std::int64_t now) {
  std::uint64_t count = 0;
  for (const Json& drop : drops) {
    if (!drop.is_object()) continue;
    const Json* why = member(drop, "reason");
    if (why == nullptr || !why->is_string() || why->get<std::string>() != reason) continue;
    // A record without a time is treated as dating from 1970, which puts it far outside the window
    // on a normally set clock. Both ends of the window count: a drop from this very second and one
    // exactly at the limit.
    const std::int64_t age = now - json_signed_or_zero(member(drop, "t"));
    if (age >= 0 && age <= kDropWindowSeconds) ++count;
  }
  return count;
}

std::string whole_number_text(double value) {
  return std::to_string(std::llround(value));
}

// Lower ranks come first: warnings 0, information 1, unknown levels 2. A missing or non-text level
// ranks as information.
int level_class(const Json& cause) {
  const Json* level = member(cause, "level");
  if (level == nullptr || !level->is_string()) return 1;
  const auto& text = level->get_ref<const std::string&>();
  if (text == "warn") return 0;
  if (text == "info") return 1;
  return 2;
}

// A non-negative integer count, or none.
std::optional<std::uint64_t> count_of(const Json& cause) {
  const Json* count = member(cause, "count");
  if (count == nullptr) return std::nullopt;
  if (count->is_number_unsigned()) return count->get<std::uint64_t>();
  if (count->is_number_integer() && count->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(count->get<std::int64_t>());
  }
  return std::nullopt;
}

double round_one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

Json conversation_item(const Conversation& c, MonoTime now) {
  std::uint64_t sealed = 0;
  for (const StoredMessage& m : c.messages) sealed += m.sealed ? 1 : 0;
  // JSON has no form for NaN or infinity, so an unusable share is written as null.
  Json expected = std::isfinite(c.prefix_share_pct) ? Json(c.prefix_share_pct) : Json(nullptr);
  return Json{{"age_s", whole_seconds_between(c.created_at, now)},
              {"cause", c.cause.empty() ? std::string("idle") : c.cause},
              {"conv_id", c.id},
              {"expected_max_hit", std::move(expected)},
              {"first_changed", c.first_changed ? *c.first_changed : Json(nullptr)},
              {"idle_s", whole_seconds_between(c.last_seen, now)},
              {"messages", static_cast<std::uint64_t>(c.message_keys.size())},
              {"model", key_model_part(c.key)},
              {"sealed", sealed}};
}

}  // namespace

// Level outweighs count: a warning seen once precedes an information entry seen 9 times, and among
// warnings 5 precedes 2.
bool compare_causes(const Json& a, const Json& b) {
  const int class_a = level_class(a);
  const int class_b = level_class(b);
  if (class_a != class_b) return class_a < class_b;
  const auto count_a = count_of(a);
  // An entry without a count never goes ahead of its equals. As the second operand it counts as 0,
  // so it ties with a real 0 and a stable sort leaves the two in place.
  if (!count_a) return false;
  return *count_a > count_of(b).value_or(0);
}

// Puts the most recently used conversations first. An item without a usable idle time ranks like
// 0: idle times of 30, none and 5 come out as none, 5, 30.
void sort_by_idle(Json& items) {
  if (!items.is_array()) return;
  auto idle_of = [](const Json& item) -> std::optional<std::uint64_t> {
    const Json* idle = member(item, "idle_s");
    if (idle == nullptr) return std::nullopt;
    if (idle->is_number_unsigned()) return idle->get<std::uint64_t>();
    if (idle->is_number_integer() && idle->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(idle->get<std::int64_t>());
    }
    return std::nullopt;
  };
  std::vector<Json> list(items.begin(), items.end());
  std::stable_sort(list.begin(), list.end(), [&](const Json& a, const Json& b) {
    const auto idle_b = idle_of(b);
    return idle_b.has_value() && idle_of(a).value_or(0) < *idle_b;
  });
  items = Json(std::move(list));
}

Json cache_engine_report(const CacheLayer& layer) {
  // Read before the lock is taken, so a conversation may be touched after this moment; its idle
  // time then comes out as 0 because the span helper never goes negative.
  const MonoTime now = layer.clock.monotonic();
  Json cause_counts = Json::object();
  Json items = Json::array();
  Json drops = Json::array();
  std::uint64_t conversations = 0;
  {
    // Items, counts and drops are all copied under this one lock so that they describe the same
    // moment. The conversation references used in the loop must not outlive it.
    std::lock_guard lock(layer.store_mutex);
    const ConversationStore& store = layer.store;
    conversations = store.conversations.size();
    for (const auto& [id, conversation] : store.conversations) {
      const std::string key = conversation.cause.empty() ? "idle" : conversation.cause;
      Json& slot = cause_counts[key];
      // The first sight of a cause inserts a null slot, which has to be read as 0. These counts
      // include every conversation, also those cut from the item list below.
      slot = (slot.is_null() ? 0u : slot.get<std::uint64_t>()) + 1u;
      items.push_back(conversation_item(conversation, now));
    }
    sort_by_idle(items);
    // The cut must follow the sort, so that the conversations idle longest are the ones left out;
    // "conversations" still gives the full number.
    if (items.size() > kDiagnosisMaxItems) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(kDiagnosisMaxItems), items.end());
    }
    for (const Json& drop : store.recent_drops) drops.push_back(drop);
  }
  return Json{{"cause_counts", std::move(cause_counts)},
              {"conversations", conversations},
              {"enabled", layer.active},
              {"items", std::move(items)},
              {"min_prefix_msgs", layer.settings.min_prefix_msgs},
              {"mode", layer.settings.mode},
              {"recent_drops", std::move(drops)},
              {"seal_idle_s", layer.settings.seal_idle_s},
              {"seal_payback_turns", layer.settings.seal_payback_turns},
              {"seal_policy", std::string(seal_policy_name(layer.seal_policy))},
              {"ttl_auto", layer.ttl_auto},
              {"ttl_s", layer.settings.conversation_ttl_s},
              {"ttl_upgrade_gap_s", layer.settings.anthropic.ttl_upgrade_gap_s}};
}

// Collects findings from three places in turn: the cause counts, the recent drops, and a
// comparison of the expected with the actual hit rate. Only at the end are they ranked together.
Json explain_cache_causes(const Json& engine, const Json& stats, std::int64_t now_unix) {
  std::vector<Json> findings;
  if (const Json* counts = cause_counts(engine, stats)) {
    std::vector<std::pair<std::string, std::uint64_t>> pairs;
    for (const auto& [id, count] : counts->items()) pairs.emplace_back(id, json_unsigned_or_zero(&count));
    // Highest count first, then by id, which settles the order of ties for the stable sort at the
    // end. Counts of truncate 3, reorder 3 and model_switch 5 finish as model_switch, reorder,
    // truncate, the last because it is only information.
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    for (const auto& [id, count] : pairs) {
      // These two are the good outcomes, which the summary counts as stable, so they need no
      // advice.
      if (id == "exact" || id == "append") continue;
      findings.push_back(finding(id, count));
    }
  }

  const Json* drops = member(engine, "recent_drops");
  if (drops != nullptr && drops->is_array() && !drops->empty()) {
    const std::uint64_t ttl_n = recent_drops_of(*drops, "ttl", now_unix);
    const std::uint64_t lru_n = recent_drops_of(*drops, "lru", now_unix);
    if (ttl_n > 0) {
      const std::string minutes = std::to_string(kDropWindowSeconds / 60);
      const std::string ttl_s = std::to_string(json_unsigned_or_zero(member(engine, "ttl_s")));
      // The arguments must follow the order of the marks in the text: first the window in minutes,
      // then the idle limit in seconds.
      findings.push_back(finding("ttl_expired", ttl_n, fill(texts_of("ttl_expired").detail, {minutes, ttl_s})));
    }
    if (lru_n > 0) findings.push_back(finding("evicted", lru_n));
  }

  std::size_t item_count = 0;
  double best = 0.0;
  if (const Json* items = member(engine, "items"); items && items->is_array()) {
    item_count = items->size();
    // An item whose share is null contributes 0, so it cannot raise the best value.
    for (const Json& item : *items) best = std::max(best, json_number_or_zero(member(item, "expected_max_hit")));
  }
  if (stats.is_object()) {
    const std::uint64_t prompt = json_unsigned_or_zero(member(stats, "prompt_tokens"));
    const std::uint64_t read = json_unsigned_or_zero(member(stats, "cache_read_tokens"));
    const std::uint64_t requests = json_unsigned_or_zero(member(stats, "requests"));
    // Without prompt tokens there is no hit rate, and the division below would be by zero.
    if (prompt > 0) {
      const double actual = static_cast<double>(read) * 100.0 / static_cast<double>(prompt);
      // Zero cached tokens are blamed on the provider only from the third request on. With fewer
      // requests the next branch is still tried and can report an actual rate of 0%.
      if (read == 0 && requests > 2) {
        findings.push_back(finding("provider_no_cache", requests));
      } else if (item_count == 1 && best >= 80.0 && actual < 60.0) {
        // Compared only for a single listed conversation, since the best share of several could
        // not be set against one overall rate. With a best share of 90, 1000 prompt tokens and 500
        // read from cache, 50 is below 60 and the text shows 90% and 50%.
        findings.push_back(finding("high_entropy", 1,
                                   fill(texts_of("high_entropy").detail,
                                        {whole_number_text(best), whole_number_text(actual)})));
      }
    }
  }
  std::stable_sort(findings.begin(), findings.end(), compare_causes);
  return Json(std::move(findings));
}

// Condenses the same two inputs into a few figures. Those copied from the statistics fall back to
// a default when absent.
Json diagnosis_summary(const Json& engine, const Json& stats) {
  std::uint64_t total = 0;
  std::uint64_t stable = 0;
  if (const Json* counts = cause_counts(engine, stats)) {
    for (const auto& [id, count] : counts->items()) {
      const std::uint64_t n = json_unsigned_or_zero(&count);
      total += n;
      if (id == "exact" || id == "append") stable += n;
    }
  }
  // Scaling by 1000 before rounding and dividing by 10 after gives a percentage with one decimal:
  // 2 stable out of 3 is 666.67, then 667, then 66.7.
  const double ssr = total == 0 ? 0.0 : std::round(static_cast<double>(stable) * 1000.0 /
                                                   static_cast<double>(total)) / 10.0;
  std::uint64_t appended = 0;
  std::uint64_t messages = 0;
  if (const Json* items = member(engine, "items"); items && items->is_array()) {
    for (const Json& item : *items) {
      const Json* cause = member(item, "cause");
      // Only listed items whose latest cause is "append" enter the average; two of them with 5 and
      // 8 messages give 6.5. Items already cut from the report are not counted.
      if (cause == nullptr || !cause->is_string() || cause->get<std::string>() != "append") continue;
      ++appended;
      messages += json_unsigned_or_zero(member(item, "messages"));
    }
  }
  const double at = appended == 0 ? 0.0
                                  : round_one_decimal(static_cast<double>(messages) /
                                                      static_cast<double>(appended));
  // The value is passed on without a type check, so a member holding null stays null and does not
  // get the fallback.
  auto copied = [&](const char* key, Json fallback) {
    const Json* value = member(stats, key);
    return value ? *value : fallback;
  };
  return Json{{"at", at},
              {"cold_tokens", copied("cold_tokens", 0)},
              {"conversations", json_unsigned_or_zero(member(engine, "conversations"))},
              {"shr", copied("hit_rate", 0.0)},
              {"shr_warm", copied("hit_rate_cacheable", 0.0)},
              {"ssr", ssr},
              {"write_supported", copied("write_supported", false)}};
}

// The findings and the summary both read the engine report and the hit figures, so these may be
// moved into the answer only after both are built.
Json cache_diagnosis_report(const CacheLayer* layer, Json hit, std::int64_t now_unix) {
  Json engine = layer != nullptr ? cache_engine_report(*layer) : Json::object();
  Json findings = explain_cache_causes(engine, hit, now_unix);
  Json summary = diagnosis_summary(engine, hit);
  return Json{{"engine", std::move(engine)},
              {"findings", std::move(findings)},
              {"hit", std::move(hit)},
              {"summary", std::move(summary)}};
}

}  // namespace tolvane
