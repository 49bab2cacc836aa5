/*
 * Reduces request bodies and messages to hashes and token estimates. The fingerprint and key
 * functions write the chosen members, without cache_control, straight into a per-thread scratch
 * buffer and hash that text, so equal members give equal results whatever caching marks a client
 * adds. The returned text belongs to that buffer and has to be hashed before the same kind of text
 * is built again on the thread. The estimates walk the parsed JSON instead, summing quarter-token
 * fractions in a double and cutting to an integer once at the end.
 */
#include "cache/fingerprints.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/scratch_text.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"

namespace tolvane {
namespace {

// One shared null lets member_or_null return a reference even when nothing is found, so an absent
// member and an explicit null look the same to callers.
const Json kNull = nullptr;

// The result refers into the object passed in, or to kNull, so it must not outlive that object.
const Json& member_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool is_type(const Json& part, std::string_view type) {
  auto it = part.find("type");
  return it != part.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

double string_member_estimate(const Json& part, const char* key) {
  auto it = part.find(key);
  if (it == part.end() || !it->is_string()) return 0.0;
  return text_token_estimate(it->get_ref<const std::string&>());
}

// The sums inside an array are additive: a part's text counts whatever its type, and a tool_result
// adds its content on top. Parts with none of these members, such as images, add 0. Nested content
// goes through value_token_estimate, which counts every string value:
// {"type":"text","text":"abcdefgh"} is 2.0 directly in the array, but 3.0 inside a tool_result,
// where the word "text" adds 1.0.
double content_estimate(const Json& content) {
  if (content.is_string()) return text_token_estimate(content.get_ref<const std::string&>());
  if (!content.is_array()) return value_token_estimate(content);
  double sum = 0.0;
  for (const Json& part : content) {
    if (part.is_string()) {
      sum += text_token_estimate(part.get_ref<const std::string&>());
    } else if (part.is_object()) {
      sum += string_member_estimate(part, "text");
      sum += string_member_estimate(part, "thinking");
      if (is_type(part, "tool_result")) {
        sum += value_token_estimate(member_or_null(part, "content"));
      } else if (is_type(part, "tool_use")) {
        sum += value_token_estimate(member_or_null(part, "input"));
      }
    }
  }
  return sum;
}

// One message's share of a sum: 4, then its content's estimate, added in that order.
void add_message_estimate(double& sum, const Json& message) {
  // Added before the type check, so a message that is no object or has no content still counts 4.
  sum += 4.0;
  if (!message.is_object()) return;
  auto content = message.find("content");
  if (content != message.end()) sum += content_estimate(*content);
}

std::uint64_t saturating_u64(double value) {
  // Written as a negation so that NaN ends here too, since converting it to an integer would be
  // undefined.
  if (!(value > 0.0)) return 0;
  // As a double this literal rounds to 2^64, the first value that no longer fits, so the cast
  // below stays in range.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::string message_role(const Json& message) {
  const Json& role = member_or_null(message, "role");
  return role.is_string() ? role.get<std::string>() : std::string();
}

Json clone_json_without_cache_control(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The member goes with everything beneath it; only an exact name match is dropped.
      if (it.key() == "cache_control") continue;
      out.emplace(it.key(), clone_json_without_cache_control(it.value()));
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(value.size());
    for (const Json& element : value) out.push_back(clone_json_without_cache_control(element));
    return out;
  }
  return value;
}

void remove_cache_control(Json& value) {
  if (value.is_object()) {
    // Erased before the walk, so no time is spent inside the removed subtree; erasing an absent
    // key does nothing.
    value.erase("cache_control");
    for (Json& member : value) remove_cache_control(member);
  } else if (value.is_array()) {
    for (Json& element : value) remove_cache_control(element);
  }
}

// The fingerprints below hash the compact text of a small object built from the body's
// members, cache_control left out. That text is written directly (members in the writer's
// ascending order), so no stripped copy of the members is built for each request.

namespace {

// Tags that are never defined; each picks its own scratch_text instantiation.
struct ToolsText;
struct SystemText;
struct MessageText;

// The hashed texts, built in per-thread room (see scratch_text).
const std::string& tools_text(const Json& body) {
  // Both members are always written: a body with only "tools": [] gives
  // {"functions":null,"tools":[]}.
  std::string& text = scratch_text<ToolsText>();
  text += "{\"functions\":";
  append_json_without(text, member_or_null(body, "functions"), "cache_control");
  text += ",\"tools\":";
  append_json_without(text, member_or_null(body, "tools"), "cache_control");
  text.push_back('}');
  return text;
}

// Null when both members are absent or null.
const std::string* system_text(const Json& body) {
  const Json& instructions = member_or_null(body, "instructions");
  const Json& system = member_or_null(body, "system");
  // Only null counts as no prompt. An empty string is still hashed, as
  // {"instructions":null,"system":""}, and so differs from having no prompt at all.
  if (instructions.is_null() && system.is_null()) return nullptr;
  std::string& text = scratch_text<SystemText>();
  text += "{\"instructions\":";
  append_json_without(text, instructions, "cache_control");
  text += ",\"system\":";
  append_json_without(text, system, "cache_control");
  text.push_back('}');
  return &text;
}

const std::string& message_text(const Json& message) {
  std::string& text = scratch_text<MessageText>();
  if (!message.is_object()) {
    text = write_json(message);
    return text;
  }
  // The members a message key keeps, in ascending byte order.
  static constexpr std::array<std::string_view, 7> kKeyMembers = {
      "content", "name", "role", "tool_call_id", "tool_calls", "tool_use_id", "type"};
  text.push_back('{');
  for (std::string_view key : kKeyMembers) {
    auto it = message.find(key);
    // Absent members are left out rather than written as null, so a message with "name": null gets
    // another key than one without a name. Members outside the list have no effect:
    // {"role":"user","id":"7","content":"hi"} becomes {"content":"hi","role":"user"}.
    if (it == message.end()) continue;
    // More than the opening brace means a member was already written; this relies on the buffer
    // starting empty.
    if (text.size() > 1) text.push_back(',');
    text.push_back('"');
    text.append(key);
    text += "\":";
    append_json_without(text, *it, "cache_control");
  }
  text.push_back('}');
  return text;
}

}  // namespace

namespace {

// Most chat requests carry neither member, and then the hashed text is always the same.
bool without_tools(const Json& body) {
  return member_or_null(body, "functions").is_null() && member_or_null(body, "tools").is_null();
}

const std::string& no_tools_fingerprint() {
  // Must stay byte for byte what tools_text would write for two nulls. If the layout there
  // changes, this literal has to change with it, or requests without tools follow a different
  // format from the rest.
  static const std::string fingerprint = sha256_hex(R"({"functions":null,"tools":null})");
  return fingerprint;
}

}  // namespace

std::string tools_fingerprint(const Json& body) {
  if (without_tools(body)) return no_tools_fingerprint();
  return sha256_hex_recent(tools_text(body));
}

void append_tools_fingerprint(std::string& out, const Json& body) {
  if (without_tools(body)) {
    out += no_tools_fingerprint();
    return;
  }
  append_sha256_hex_recent(out, tools_text(body));
}

std::string system_fingerprint(const Json& body) {
  const std::string* text = system_text(body);
  return text == nullptr ? std::string() : sha256_hex_recent(*text);
}

void append_system_fingerprint(std::string& out, const Json& body) {
  // Appends nothing in the case where system_fingerprint returns an empty string.
  if (const std::string* text = system_text(body)) append_sha256_hex_recent(out, *text);
}

// The key is a hex digest and so holds no "|", which splitting a conversation key at its last "|"
// depends on.
std::string message_key(const Json& message) { return sha256_hex_recent(message_text(message)); }

void append_message_key(std::string& out, const Json& message) {
  append_sha256_hex_recent(out, message_text(message));
}

std::string flatten_content_text(const Json& content) {
  if (content.is_null()) return {};
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return write_json(content);
  std::string out;
  // A flag rather than a test for empty output, so that an empty first part still gets its
  // separator: ["", "x"] flattens to a newline and then x.
  bool first = true;
  auto add = [&](std::string_view text) {
    if (!first) out.push_back('\n');
    out.append(text);
    first = false;
  };
  for (const Json& part : content) {
    if (part.is_string()) {
      add(part.get_ref<const std::string&>());
    } else if (part.is_object()) {
      // A string "text" wins over the part's type. A part that matches no branch adds nothing, not
      // even a newline, while a tool_result without content adds an empty line.
      auto text = part.find("text");
      if (text != part.end() && text->is_string()) {
        add(text->get_ref<const std::string&>());
      } else if (is_type(part, "tool_use")) {
        add(write_json(member_or_null(part, "input")));
      } else if (is_type(part, "tool_result")) {
        add(flatten_content_text(member_or_null(part, "content")));
      }
    }
  }
  return out;
}

Json set_item_index(Json value, std::uint64_t index) {
  if (value.is_object()) value["idx"] = index;
  return value;
}

Json set_message_content(const Json& message, Json content) {
  Json out = message.is_object() ? message : Json::object();
  out["content"] = std::move(content);
  return out;
}

// Returns a fraction so that callers can sum before cutting: "hello" is 5 quarters, 1.25, and two
// Chinese characters are 8 quarters, 2.0.
double text_token_estimate(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Counted in quarters so that the sum stays an exact integer until the end.
  std::uint64_t quarters = 0;
  for (std::size_t i = 0; i < n;) {
    // Eight ASCII bytes at once, a quarter each: the bulk of the usual text.
    if (n - i >= 8) {
      std::uint64_t word;
      // Copied because the text may not be aligned for a 64-bit read.
      std::memcpy(&word, p + i, 8);
      // Every byte of a multi-byte UTF-8 sequence has its top bit set, so a zero result means
      // eight one-byte characters, whatever the machine's byte order.
      if ((word & 0x8080808080808080ull) == 0) {
        quarters += 8;
        i += 8;
        continue;
      }
    }
    // Takes the last few bytes and the ASCII bytes that share a word with a longer character.
    if (p[i] < 0x80) {
      quarters += 1;
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8_step(p + i, n - i);
    // An ill-formed sequence stands for U+FFFD, as the JSON writer sends it.
    const char32_t cp = step.ok ? step.code_point : 0xFFFD;
    // U+FFFD lies above the limit, so each ill-formed sequence weighs a full token, while é
    // (U+00E9) weighs a quarter.
    quarters += cp >= 0x2E80 ? 4 : 1;
    // The loop ends only because a step covers at least one byte, for ill-formed input too.
    i += step.length;
  }
  return static_cast<double>(quarters) / 4.0;
}

double value_token_estimate(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return 1.0;
    case Json::value_t::string:
      return text_token_estimate(value.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::object: {
      double sum = 0.0;
      // Iterating an object yields its values, so member names cost nothing:
      // {"a":"abcd","b":[1,true]} is 1 + 1 + 0 = 2.
      for (const Json& element : value) sum += value_token_estimate(element);
      return sum;
    }
    default:
      return 0.0;
  }
}

std::uint64_t messages_token_estimate(const Json::array_t& messages) {
  return messages_token_estimate(messages, messages.size());
}

std::uint64_t messages_token_estimate(const Json::array_t& messages, std::size_t count) {
  double sum = 0.0;
  count = std::min(count, messages.size());
  for (std::size_t i = 0; i < count; ++i) add_message_estimate(sum, messages[i]);
  // Cut once for the whole sum: two messages of 4.25 give 8.5 and so 8. All terms are multiples of
  // 0.25, which a double adds exactly at realistic sizes.
  return saturating_u64(sum);
}

MessagesTokenEstimates messages_token_estimates(const Json::array_t& messages,
                                                std::size_t prefix_count) {
  // The prefix's sum is the running sum where the prefix ends: the same additions in the
  // same order as a walk over the prefix alone.
  prefix_count = std::min(prefix_count, messages.size());
  MessagesTokenEstimates out;
  double sum = 0.0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Taken before message prefix_count is added. With messages worth 5 and 9.5 and a prefix of 1,
    // prefix is 5 and total is 14.
    if (i == prefix_count) out.prefix = saturating_u64(sum);
    add_message_estimate(sum, messages[i]);
  }
  // A prefix covering all messages is never met inside the loop, so it is taken here; this also
  // covers an empty array.
  if (prefix_count == messages.size()) out.prefix = saturating_u64(sum);
  out.total = saturating_u64(sum);
  return out;
}

std::uint64_t messages_token_estimate(const Json& messages) {
  if (!messages.is_array()) return 0;
  return messages_token_estimate(messages.get_ref<const Json::array_t&>());
}

std::uint64_t estimate_content_tokens(const Json& content) {
  // The 4 is the per-message share, so even null content gives 4.
  return saturating_u64(4.0 + content_estimate(content));
}

}  // namespace tolvane
