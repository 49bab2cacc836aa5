/*
 * Compiles cache settings into a shared layer, then serves two kinds of work on it: filtering
 * volatile lines out of request text and touching the conversation store. compile_cache_layer
 * turns the setting texts into enums and regexes through the helpers above it, then bounds the
 * numbers. Stripping descends from a body field through its text parts to single lines, and passes
 * the removal count and any collected lines back up. The filter reads fields fixed at compile time
 * and takes no lock. The two functions that use the store lock store_mutex themselves, and as that
 * mutex is not recursive, their callers must not already hold it.
 */
#include "cache/cache_layer.hpp"

#include <algorithm>

#include "common/numbers.hpp"
#include "common/unicode.hpp"
#include "config/config.hpp"
#include "config/service_log.hpp"

namespace tolvane {
namespace {

// An explicit setting wins in every mode. Without one, balanced mode follows the compression
// section's minimum and the other modes keep 2000.
std::uint64_t seal_threshold(const CacheCfg& settings, CacheMode mode,
                             std::uint64_t min_saved_chars) {
  std::uint64_t threshold = 2000;
  if (settings.seal_min_saved_chars) {
    threshold = *settings.seal_min_saved_chars;
  } else if (mode == CacheMode::balanced) {
    // Keeps the derived value between 200 and 2000: a compression minimum of 50 gives 200, 800
    // stays 800, and 5000 gives 2000.
    threshold = std::clamp<std::uint64_t>(min_saved_chars, 200, 2000);
  }
  // The floor also covers an explicit setting, which skips the clamp above: a configured 0 becomes
  // 1.
  return std::max<std::uint64_t>(saturating_u32(threshold), 1);
}

// A pattern that does not compile is left out and the rest stay in force, so one bad user entry
// cannot disable the filter. User failures are logged; built-in ones are skipped silently.
std::vector<Regex> compile_volatile_patterns(const std::vector<std::string>& user_patterns) {
  std::vector<Regex> compiled;
  for (const std::string& pattern : builtin_volatile_patterns()) {
    auto regex = compile_regex(pattern, true);
    if (regex.ok()) compiled.push_back(std::move(regex).value());
  }
  for (const std::string& pattern : user_patterns) {
    auto regex = compile_regex(pattern, true);
    if (regex.ok()) {
      compiled.push_back(std::move(regex).value());
    } else {
      log_warning("无效的 volatile 正则已忽略: " + regex.error_message());
    }
  }
  return compiled;
}

}  // namespace

// Built once on first use and returned by reference for the life of the process. Each pattern is
// anchored at the line start, so "time: 9" matches while "set time: 9" does not.
const std::vector<std::string>& builtin_volatile_patterns() {
  static const std::vector<std::string> kPatterns = {
      R"(^\s*(?:current|today'?s|now|at)\s+(?:date|time|datetime|timestamp)\b)",
      R"(^\s*(?:current|today'?s)?\s*(?:time|timestamp)\s*[：:=])",
      R"(^\s*(?:today|current\s+date)\s+(?:is|[:=])\s*\d{4}-\d{2}-\d{2})",
      R"(^\s*\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(?::\d{2})?(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?\s*$)",
      R"(^\s*(?:session|request|trace|span|run|thread|process)[\s_-]*(?:id)?\s*[：:=]\s*(?:[0-9a-fA-F-]{8,}|\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}|\d+)\s*$)",
      R"(^\s*(?:pid)\s*[：:=]\s*\d+\s*$|^\s*(?:cwd|pwd|working\s+directory|temp(?:orary)?\s+(?:dir|path))\s*[：:=]\s*(?:[A-Za-z]:[\\/]|[./~]|\d)[^\s]*\s*$)",
      R"(^\s*(?:uuid|guid)\s*[：:=]\s*[0-9a-f-]{8,})",
      R"(^\s*(?:<!--\s*)?[\[(<{]*\s*(?:current|today'?s)?\s*(?:date|time|datetime|timestamp)\s*[：:=])",
      R"(^\s*(?:time\s+now|now)\s*[：:=])",
      R"(^\s*["']?(?:timestamp|current[_-]?time|datetime|time|date)["']?\s*[：:=]\s*["']?\d{4}-\d{2}-\d{2})",
      R"(^\s*\(?\s*as\s+of\s+\d{4}-\d{2}-\d{2})",
  };
  return kPatterns;
}

std::string_view seal_policy_name(SealPolicy policy) {
  switch (policy) {
    case SealPolicy::on_idle:
      return "on_idle";
    case SealPolicy::immediate:
      return "immediate";
    case SealPolicy::on_exit_guard:
      return "on_exit_guard";
    // Leaves the switch to share the final return, which also answers for a value outside the
    // enum.
    case SealPolicy::off:
      break;
  }
  return "off";
}

SealPolicy normalize_seal_policy(const std::string& setting) {
  const std::string policy = to_lower_full(trim(setting));
  // Compares with the names from seal_policy_name, so both directions share one spelling. A new
  // policy has to be added to that switch and to this list, or its text ends up in the warning
  // below.
  for (SealPolicy known : {SealPolicy::on_idle, SealPolicy::immediate, SealPolicy::on_exit_guard}) {
    if (policy == seal_policy_name(known)) return known;
  }
  if (policy == "off" || policy == "none" || policy == "never" || policy.empty()) {
    return SealPolicy::off;
  }
  log_warning("未知 seal_policy=" + policy + "，按 off 处理（不封存）");
  return SealPolicy::off;
}

// Neither trims nor folds case, unlike normalize_seal_policy: "Off" reads as max_hit.
CacheMode cache_mode_from(const std::string& setting) {
  if (setting == "off") return CacheMode::off;
  if (setting == "balanced") return CacheMode::balanced;
  return CacheMode::max_hit;
}

VolatileMode volatile_mode_from(const std::string& setting) {
  if (setting == "off" || setting == "none" || setting.empty()) return VolatileMode::off;
  return setting == "tail" ? VolatileMode::tail : VolatileMode::strip;
}

// Trimmed but case-sensitive, so " auto " is automatic while "AUTO" means always.
PromptKeyHint prompt_key_hint_from(std::string_view setting) {
  const std::string_view hint = trim(setting);
  if (hint.empty() || hint == "off" || hint == "none") return PromptKeyHint::off;
  return hint == "auto" ? PromptKeyHint::automatic : PromptKeyHint::always;
}

CacheLayerHandle compile_cache_layer(const CacheCfg& settings, CompressorHandle compressor,
                                     std::uint64_t min_saved_chars, CacheClock clock) {
  auto layer = std::make_shared<CacheLayer>();
  const CacheMode mode = cache_mode_from(settings.mode);
  // Records the decision without stopping here: an inactive layer still gets its patterns,
  // policies and bounds.
  layer->active = settings.enabled && mode != CacheMode::off;
  layer->seal_min_saved_chars = seal_threshold(settings, mode, min_saved_chars);
  layer->seal_policy = normalize_seal_policy(settings.seal_policy);
  layer->volatile_patterns = compile_volatile_patterns(settings.volatile_.patterns);
  const std::string_view ttl = trim(settings.anthropic.ttl);
  layer->write_ttl = write_ttl_from(ttl);
  layer->ttl_auto = ascii_equals_ignore_case(ttl, "auto");
  layer->volatile_mode = volatile_mode_from(settings.volatile_.mode);
  layer->prompt_key_hint = prompt_key_hint_from(settings.provider_hint);
  // The bounds below are written to this copy and computed from the caller's settings, which stay
  // unchanged.
  layer->settings = settings;
  CacheCfg& bounded = layer->settings;
  // Durations and counts stop at the largest 32-bit value, so that a time plus a duration
  // or a count plus one never wraps.
  bounded.seal_idle_s = std::max<std::uint64_t>(saturating_u32(settings.seal_idle_s), 30);
  bounded.conversation_ttl_s =
      std::max<std::uint64_t>(saturating_u32(settings.conversation_ttl_s), 60);
  bounded.anthropic.ttl_upgrade_gap_s =
      std::max<std::uint64_t>(saturating_u32(settings.anthropic.ttl_upgrade_gap_s), 60);
  // Bounded on both sides, so 0 becomes 1 and 100 becomes 64.
  bounded.min_prefix_msgs = std::clamp<std::uint64_t>(settings.min_prefix_msgs, 1, 64);
  bounded.max_conversations =
      std::max<std::uint64_t>(saturating_u32(settings.max_conversations), 1);
  bounded.seal_payback_turns =
      std::max<std::uint64_t>(saturating_u32(settings.seal_payback_turns), 1);
  layer->compressor = std::move(compressor);
  layer->clock = std::move(clock);
  return layer;
}

StripOutcome strip_volatile_lines(const CacheLayer& layer, const std::string& text,
                                  std::vector<std::string>* collect) {
  StripOutcome out;
  std::string kept;
  // Tells "nothing kept yet" apart from "an empty line kept", which kept.empty() cannot. For
  // "\ntime: 9\nb" the empty first line survives and the result is "\nb".
  bool any_kept = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line(text.data() + start,
                                (end == std::string::npos ? text.size() : end) - start);
    // Stops at the first pattern that matches, so a line counts once however many patterns fit it.
    const bool matched = std::any_of(layer.volatile_patterns.begin(),
                                     layer.volatile_patterns.end(),
                                     [&](const Regex& regex) { return regex.search(line); });
    if (matched) {
      ++out.removed;
      const std::string_view trimmed = trim(line);
      // A blank line matched by a user pattern is counted but not collected, so the count can
      // exceed the number of lines added.
      if (collect && !trimmed.empty()) collect->emplace_back(trimmed);
    } else {
      // The separator goes before each later kept line, so a dropped line takes its own break with
      // it: "a\ntime: 9\nb" becomes "a\nb".
      if (any_kept) kept.push_back('\n');
      kept.append(line);
      any_kept = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  out.text = out.removed == 0 ? text : std::move(kept);
  return out;
}

bool volatile_filter_on(const CacheLayer& layer) {
  return layer.volatile_mode != VolatileMode::off && !layer.volatile_patterns.empty();
}

std::uint64_t strip_volatile_content(const CacheLayer& layer, Json& content,
                                     std::vector<std::string>* collect) {
  std::uint64_t removed = 0;
  // Needs a string value, since get_ref throws on other types; both call sites check is_string
  // first.
  const auto strip_one = [&](Json& text) {
    StripOutcome stripped =
        strip_volatile_lines(layer, text.get_ref<const std::string&>(), collect);
    // Untouched texts keep their value: nothing is rewritten when no line matched.
    if (stripped.removed > 0) text = std::move(stripped.text);
    removed += stripped.removed;
  };
  if (content.is_string()) {
    strip_one(content);
  } else if (content.is_array()) {
    for (Json& part : content) {
      if (!part.is_object()) continue;
      auto type = part.find("type");
      auto text = part.find("text");
      // The end checks come before the dereferences. A "type" that is not a string compares
      // unequal to "text", so that part is skipped too.
      if (type == part.end() || *type != "text" || text == part.end() || !text->is_string()) {
        continue;
      }
      strip_one(*text);
    }
  }
  return removed;
}

StrippedField strip_volatile_field(const CacheLayer& layer, Json body,
                                   const std::string& field) {
  StrippedField out;
  out.body = std::move(body);  // taken over: the caller moves its body in, nothing is copied
  if (!volatile_filter_on(layer) || !out.body.is_object()) return out;
  // In strip mode the pointer stays null: lines are still removed and counted, but their text is
  // not kept.
  std::vector<std::string>* collect = layer.volatile_mode == VolatileMode::tail ? &out.lines : nullptr;
  auto it = out.body.find(field);
  if (it == out.body.end()) return out;
  out.removed = strip_volatile_content(layer, *it, collect);
  return out;
}

std::uint64_t conversation_count(const CacheLayer& layer) {
  // The size is read before the guard unlocks, so it is consistent at that moment but may be
  // outdated once the caller uses it.
  std::lock_guard lock(layer.store_mutex);
  return layer.store.conversations.size();
}

void write_back_compressed(const CacheLayer& layer, const std::string& conversation_id,
                           const IndexedValues& contents, const IndexedValues& tool_calls) {
  if (conversation_id.empty() || (contents.empty() && tool_calls.empty())) return;
  // Held from the lookup to the final call, because the conversation pointer and the message
  // reference point into the shared store.
  std::lock_guard lock(layer.store_mutex);
  Conversation* conversation = find_conversation(layer.store, conversation_id);
  if (conversation == nullptr) return;
  std::vector<StoredMessage>& messages = conversation->messages;
  for (const auto& [index, value] : tool_calls) {
    if (index < messages.size()) messages[index].tool_calls = value;
  }
  // Pairs apply in order, so a repeated index ends with its last value. For a sealed message both
  // copies are replaced together, or they would disagree about what was sent.
  for (const auto& [index, value] : contents) {
    if (index >= messages.size()) continue;
    messages[index].content = value;
    if (messages[index].sealed) messages[index].sealed_content = messages[index].content;
  }
  // Comes after both loops, so the store is told once, with all replacements in place.
  conversation_changed(layer.store, *conversation);
}

}  // namespace tolvane
