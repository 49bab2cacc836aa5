#include "pipeline/usage.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "common/json_members.hpp"
#include "common/numbers.hpp"
#include "common/unicode.hpp"

namespace tolvane {
namespace {

constexpr std::array<std::string_view, 20> kUsageKeys = {
    "prompt_tokens",           "completion_tokens",
    "total_tokens",            "input_tokens",
    "output_tokens",           "prompt_cache_hit_tokens",
    "prompt_cache_miss_tokens", "cache_read_input_tokens",
    "cache_creation_input_tokens", "cache_creation",
    "cachedContentTokenCount", "cached_content_token_count",
    "cached_tokens",           "prompt_tokens_details",
    "input_tokens_details",    "output_tokens_details",
    "promptTokenCount",        "totalTokenCount",
    "candidatesTokenCount",    "usageMetadata"};

bool is_usage_key(std::string_view key) {
  return std::find(kUsageKeys.begin(), kUsageKeys.end(), key) != kUsageKeys.end();
}

bool ends_with_details(std::string_view key) { return key.ends_with("_details"); }

// The usage object of one answer, or null when it has none in a known place.
const Json* locate_usage(const Json& answer) {
  if (auto it = answer.find("usage"); it != answer.end()) return &*it;
  for (const char* holder : {"message", "response"}) {
    auto it = answer.find(holder);
    if (it != answer.end() && it->is_object()) {
      if (auto inner = it->find("usage"); inner != it->end()) return &*inner;
    }
  }
  if (auto it = answer.find("usageMetadata"); it != answer.end()) return &*it;
  return nullptr;
}

// A count of the map: missing keys and values that are not numbers count 0.
std::uint64_t count(const Json& map, std::string_view key) {
  auto it = map.find(key);
  return json_to_u64(it == map.end() ? nullptr : &*it);
}

bool has(const Json& map, std::string_view key) { return map.contains(key); }

// Merges the recognised keys of a usage object into the map; true when it is a non-empty
// object.
bool merge_usage_object(const Json& usage, Json& usage_map) {
  if (!usage.is_object()) return false;
  if (!usage_map.is_object()) usage_map = Json::object();
  for (auto it = usage.begin(); it != usage.end(); ++it) {
    if (!is_usage_key(it.key())) continue;
    auto stored = usage_map.find(it.key());
    // Streams split "_details" over several events: keep inner keys seen earlier.
    if (ends_with_details(it.key()) && it->is_object() && stored != usage_map.end() &&
        stored->is_object()) {
      for (auto inner = it->begin(); inner != it->end(); ++inner) {
        (*stored)[inner.key()] = inner.value();
      }
    } else {
      usage_map[it.key()] = it.value();
    }
  }
  return !usage.empty();
}

// The raw text of the last member of that name of an object text; none when there is no such
// member, or when the text is not a JSON object parse_json would accept.
std::optional<std::string_view> last_member(std::string_view text, std::string_view name) {
  std::optional<std::string_view> found;
  const bool ok = for_each_json_member(text, [&](std::string_view key, std::string_view value) {
    if (key == name) found = value;
  });
  return ok ? found : std::nullopt;
}

// A member value as parse_json builds it; a plain count, the usual value, without the parser.
std::optional<Json> member_value(std::string_view raw) {
  if (!raw.empty() && raw.size() <= 19 &&
      std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t count = 0;
    std::from_chars(raw.data(), raw.data() + raw.size(), count);
    return Json(count);
  }
  auto parsed = parse_json(raw);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

// merge_usage_object over the text of a usage object, reading only the recognised members.
// A name given twice keeps the first one's place and the last one's value, as the parser does.
bool merge_usage_text(std::string_view text, Json& usage_map) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  bool any = false;
  const bool ok = for_each_json_member(text, [&](std::string_view key, std::string_view value) {
    any = true;
    if (!is_usage_key(key)) return;
    for (auto& member : members) {
      if (member.first == key) {
        member.second = value;
        return;
      }
    }
    // Recognised names are plain ASCII, so the name's own bytes in `text` are not needed.
    members.emplace_back(*std::find(kUsageKeys.begin(), kUsageKeys.end(), key), value);
  });
  if (!ok) return false;
  if (!usage_map.is_object()) usage_map = Json::object();
  for (const auto& [key, raw] : members) {
    std::optional<Json> value = member_value(raw);
    if (!value) return false;  // cannot happen: the text was checked above
    auto stored = usage_map.find(key);
    // Streams split "_details" over several events: keep inner keys seen earlier.
    if (ends_with_details(key) && value->is_object() && stored != usage_map.end() &&
        stored->is_object()) {
      for (auto inner = value->begin(); inner != value->end(); ++inner) {
        (*stored)[inner.key()] = std::move(inner.value());
      }
    } else {
      usage_map[std::string(key)] = std::move(*value);
    }
  }
  return any;
}

// find_usage_object over the text of one answer or event: the same usage object, found in the
// same places, but only its recognised members are read. False also when the text is not JSON.
bool find_usage_in_text(std::string_view text, Json& usage_map) {
  std::optional<std::string_view> usage;
  std::optional<std::string_view> holders[2];  // "message", "response"
  std::optional<std::string_view> metadata;
  const bool ok = for_each_json_member(text, [&](std::string_view key, std::string_view value) {
    if (key == "usage") {
      usage = value;
    } else if (key == "message") {
      holders[0] = value;
    } else if (key == "response") {
      holders[1] = value;
    } else if (key == "usageMetadata") {
      metadata = value;
    }
  });
  if (!ok) return false;
  for (const auto& holder : holders) {
    if (usage) break;
    if (holder && holder->front() == '{') usage = last_member(*holder, "usage");
  }
  if (!usage) usage = metadata;
  // Only an object can hold counts; anything else is no usage, as in the parsed answer.
  if (!usage || usage->front() != '{') return false;
  return merge_usage_text(*usage, usage_map);
}

std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

bool find_usage_object(const Json& answer, Json& usage_map) {
  if (!answer.is_object()) return false;
  const Json* usage = locate_usage(answer);
  return usage != nullptr && merge_usage_object(*usage, usage_map);
}

std::optional<Json> extract_usage(std::string_view bytes, bool sse_only) {
  // A well-formed answer (the usual case) is read where it lies; a damaged one is mended first.
  std::string mended;
  std::string_view text = bytes;
  if (!valid_utf8(bytes)) {
    mended = utf8_lossy(bytes);
    text = mended;
  }
  Json usage_map = Json::object();
  if (!sse_only) {
    if (find_usage_in_text(trim(text), usage_map)) return usage_map;
    usage_map = Json::object();
  }
  bool found = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    line = trim(line);
    if (line.size() < 5 || !line.starts_with("data:")) continue;
    const std::string_view payload = trim(line.substr(5));
    if (payload.empty() || payload == "[DONE]") continue;
    if (find_usage_in_text(payload, usage_map)) found = true;
  }
  if (!found) return std::nullopt;
  return usage_map;
}

std::optional<UsageRecord> normalize_upstream_usage(const std::optional<Json>& usage) {
  if (!usage || !usage->is_object()) return std::nullopt;
  const Json& u = *usage;
  std::uint64_t cache_read = 0;
  std::uint64_t miss = 0;
  std::uint64_t cache_write = 0;
  std::optional<std::string> flavor;

  // OpenAI: chat reports "prompt_tokens_details", responses "input_tokens_details".
  const char* details_key = has(u, "prompt_tokens_details") ? "prompt_tokens_details"
                                                             : "input_tokens_details";
  if (auto d = u.find(details_key); d != u.end() && d->is_object() && d->contains("cached_tokens")) {
    cache_read = count(*d, "cached_tokens");
    if (!has(u, "input_tokens_details")) {
      flavor = "openai";
    } else {
      flavor = has(u, "prompt_tokens") ? "openai" : "openai_responses";
    }
  }
  if (has(u, "prompt_cache_hit_tokens") || has(u, "prompt_cache_miss_tokens")) {
    cache_read = count(u, "prompt_cache_hit_tokens");
    miss = count(u, "prompt_cache_miss_tokens");
    flavor = "deepseek";
  }
  if (has(u, "cache_read_input_tokens") || has(u, "cache_creation_input_tokens")) {
    cache_read = count(u, "cache_read_input_tokens");
    cache_write = count(u, "cache_creation_input_tokens");
    flavor = "anthropic";
  }
  if (auto c = u.find("cache_creation"); c != u.end() && c->is_object()) {
    const std::uint64_t sum =
        add_sat(add_sat(count(*c, "ephemeral_5m_input_tokens"), count(*c, "ephemeral_1h_input_tokens")),
                count(*c, "input_tokens"));
    if (cache_write == 0) cache_write = sum;
    if (sum != 0) flavor = "anthropic";
    if (c->contains("cache_read_input_tokens")) {
      cache_read = add_sat(cache_read, count(*c, "cache_read_input_tokens"));
      flavor = "anthropic";
    }
  }
  if (has(u, "cachedContentTokenCount")) {
    cache_read = count(u, "cachedContentTokenCount");
    flavor = "gemini";
  } else if (has(u, "cached_content_token_count")) {
    cache_read = count(u, "cached_content_token_count");
    flavor = "gemini";
  }
  if (!flavor && has(u, "cached_tokens")) {
    cache_read = count(u, "cached_tokens");
    flavor = "generic";
  }

  const std::uint64_t output = std::max({count(u, "completion_tokens"), count(u, "output_tokens"),
                                         count(u, "candidatesTokenCount")});
  if (!flavor && output == 0 && !has(u, "prompt_tokens") && !has(u, "input_tokens") &&
      !has(u, "promptTokenCount") && !has(u, "total_tokens")) {
    return std::nullopt;
  }
  const std::uint64_t input = count(u, "input_tokens");

  UsageRecord record;
  record.flavor = flavor.value_or("");
  record.cache_read = cache_read;
  record.cache_write = cache_write;
  record.output = output;
  if (record.flavor == "anthropic") {
    // Anthropic's input_tokens leaves out the tokens read from or written to the cache.
    record.input_total = add_sat(add_sat(cache_read, input), cache_write);
    record.uncached = input;
  } else {
    std::uint64_t total = count(u, "prompt_tokens");
    if (total == 0) total = input;
    if (total == 0) total = count(u, "promptTokenCount");
    if (total == 0) total = std::max(count(u, "total_tokens"), count(u, "totalTokenCount"));
    if (total == 0) total = add_sat(cache_read, miss);
    record.input_total = total;
    record.uncached = miss != 0 ? miss : sub_floor(total, cache_read);
  }
  return record;
}

}  // namespace tolvane
