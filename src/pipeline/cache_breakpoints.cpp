/*
 * Writes prompt-cache hints into a request body. For Anthropic bodies it first strips the nested
 * cache_control markers, then spends a budget of one to four on system, last tool, last message
 * and an earlier user message, in that order. Dynamic tail blocks are passed over when a system
 * block or message is picked, so the volatile text stays behind the cached prefix. Chat and
 * Responses bodies get a prompt_cache_key instead, taken from the conversation id or from a hash.
 * Bodies are changed in place and nothing is remembered between calls.
 */
#include "pipeline/cache_breakpoints.hpp"

#include <algorithm>
#include <string>

#include "cache/fingerprints.hpp"
#include "common/json_writer.hpp"
#include "common/sha256.hpp"
#include "common/unicode.hpp"

namespace tolvane {

namespace {

using json = Json;

// Host texts matched as plain substrings of the lower-cased base URL.
constexpr std::string_view kOpenAiApiHost = "api.openai.com";
// Needs its own entry: a host such as "x.openai.azure.com" does not contain ".openai.com".
constexpr std::string_view kAzureOpenAiDomain = "openai.azure.com";
constexpr std::string_view kOpenAiDottedDomain = ".openai.com";

// A configured 0 still allows one marker and a 9 is cut to four, the number of cache_control
// blocks Anthropic accepts in a request.
std::size_t breakpoint_limit(const AnthropicCfg& settings) {
  return std::clamp<std::size_t>(settings.max_breakpoints, 1, 4);
}

// Without "ttl" Anthropic applies its default lifetime of five minutes, so only the one-hour
// choice is spelled out.
json make_marker(WriteTtl ttl) {
  if (ttl == WriteTtl::one_hour) return {{"ttl", "1h"}, {"type", "ephemeral"}};
  return {{"type", "ephemeral"}};
}

// A null cache_control counts as no marker, so the callers may overwrite it.
bool has_live_marker(const json& value) {
  auto it = value.find("cache_control");
  return it != value.end() && !it->is_null();
}

// Puts the marker on an element of system or tools; false when it already carries one.
bool mark_element(json& element, const json& marker) {
  if (!element.is_object()) {
    element = json{{"cache_control", marker}};
    return true;
  }
  if (has_live_marker(element)) return false;
  element["cache_control"] = marker;
  return true;
}

// A string prompt has no place for a marker, so it becomes a one-element block array; a blank one
// is left alone. In an array the last element outside the dynamic tail is taken: for [A, B, tail]
// that is B. If B already carries a marker, A is not tried.
bool mark_system(json& body, const json& marker) {
  auto system = body.find("system");
  if (system == body.end()) return false;
  if (system->is_string()) {
    if (trim(system->get_ref<const std::string&>()).empty()) return false;
    *system = json::array({{{"cache_control", marker}, {"text", *system}, {"type", "text"}}});
    return true;
  }
  if (!system->is_array()) return false;
  for (auto it = system->rbegin(); it != system->rend(); ++it) {
    if (is_dynamic_tail_block(*it)) continue;
    return mark_element(*it, marker);
  }
  return false;
}

// A marker covers the prefix up to and including its element, so the last tool stands for the
// whole list. The tool order must be final before this runs.
bool mark_last_tool(json& body, const json& marker) {
  auto tools = body.find("tools");
  if (tools == body.end() || !tools->is_array() || tools->empty()) return false;
  return mark_element(tools->back(), marker);
}

// Works on the copy that to_marked_blocks returns, so a message that cannot take the marker stays
// exactly as it was.
bool mark_content(json& message, const json& marker) {
  if (!message.is_object()) return false;
  auto content = message.find("content");
  auto marked = to_marked_blocks(content != message.end() ? &*content : nullptr, marker);
  if (!marked) return false;
  message["content"] = std::move(*marked);
  return true;
}

// Only the last message outside the dynamic tail is tried. When it cannot take the marker the
// result is false, and the budget stays free for the earlier user message.
bool mark_last_message(json& messages, const json& marker) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (is_dynamic_tail_message(*it)) continue;
    return mark_content(*it, marker);
  }
  return false;
}

bool mark_earlier_user_message(json& messages, const json& marker, std::uint64_t min_prefix_tokens) {
  if (messages.size() < 3) return false;
  // The test lowers i before the body runs, so the first index is size - 2: five messages are
  // tried as 3, 2, 1, 0 and the last one is left out.
  for (std::size_t i = messages.size() - 1; i-- > 0;) {
    const json& candidate = messages[i];
    if (!candidate.is_object() || is_dynamic_tail_message(candidate)) continue;
    auto role = candidate.find("role");
    if (role == candidate.end() || !role->is_string() || role->get_ref<const std::string&>() != "user") continue;
    // The prefix includes the candidate, hence i + 1. Going further back could only shorten it, so
    // a prefix that is too small ends the search.
    if (messages_token_estimate(messages.get_ref<const json::array_t&>(), i + 1) < min_prefix_tokens) return false;
    return mark_content(messages[i], marker);
  }
  return false;
}

// Anthropic does not take cache_control on these blocks, so to_marked_blocks steps back past them
// to find a block that can hold it.
bool is_thinking_block(const json& block) {
  if (!block.is_object()) return false;
  auto type = block.find("type");
  return type != block.end() && type->is_string() &&
         (*type == "thinking" || *type == "redacted_thinking");
}

bool accepts_marker(const json& block) {
  if (!block.is_object()) return false;
  auto type = block.find("type");
  if (type == block.end() || !type->is_string()) return false;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "text") {
    auto text = block.find("text");  // providers refuse an empty text block
    return text != block.end() && text->is_string() && !text->get_ref<const std::string&>().empty();
  }
  return kind == "tool_result" || kind == "tool_use" || kind == "image" || kind == "document";
}

bool contains_text(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

// The bracketed label must open the text, while the HTML comment may stand anywhere in it.
bool is_dynamic_tail_block(const json& block) {
  if (!block.is_object()) return false;
  auto text = block.find("text");
  if (text == block.end() || !text->is_string()) return false;
  const std::string& t = text->get_ref<const std::string&>();
  return t.starts_with("[动态上下文]") || t.find("<!--tail-inject-->") != std::string::npos;
}

// The tail block must be the sole content. A user message that holds real text beside a tail block
// is an ordinary message and may take a marker, and so may one whose content is a string.
bool is_dynamic_tail_message(const json& message) {
  if (!message.is_object()) return false;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string() || role->get_ref<const std::string&>() != "user") return false;
  auto content = message.find("content");
  return content != message.end() && content->is_array() && content->size() == 1 &&
         is_dynamic_tail_block((*content)[0]);
}

// Counts members by key at every depth, so a null cache_control counts here although
// has_live_marker ignores it.
std::size_t count_cache_control(const json& value) {
  std::size_t count = 0;
  if (value.is_object()) {
    if (value.contains("cache_control")) ++count;
    for (const auto& member : value) count += count_cache_control(member);
  } else if (value.is_array()) {
    for (const auto& element : value) count += count_cache_control(element);
  }
  return count;
}

// Looks at the last element alone: text followed by an image gives nothing. The content is copied
// only once all checks have passed.
std::optional<json> to_text_blocks(const json* content, const json& marker) {
  if (!content) return std::nullopt;
  if (content->is_string()) {
    if (content->get_ref<const std::string&>().empty()) return std::nullopt;
    return json::array({{{"cache_control", marker}, {"text", *content}, {"type", "text"}}});
  }
  if (!content->is_array() || content->empty()) return std::nullopt;
  const json& last = content->back();
  if (!last.is_object()) return std::nullopt;
  auto type = last.find("type");
  auto text = last.find("text");
  if (type == last.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") return std::nullopt;
  if (text == last.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) return std::nullopt;
  if (has_live_marker(last)) return std::nullopt;
  json copy = *content;
  copy.back()["cache_control"] = marker;
  return copy;
}

std::optional<json> to_marked_blocks(const json* content, const json& marker) {
  if (!content) return std::nullopt;
  if (content->is_string()) return to_text_blocks(content, marker);
  if (!content->is_array()) return std::nullopt;
  const json::array_t& blocks = content->get_ref<const json::array_t&>();
  auto it = blocks.rbegin();
  while (it != blocks.rend() && is_thinking_block(*it)) ++it;
  if (it == blocks.rend() || !accepts_marker(*it) || has_live_marker(*it)) return std::nullopt;
  // Turns the reverse iterator into a forward index, because the marker goes into the copy and not
  // into the array the iterator belongs to. For [text, tool_use, thinking] the iterator rests on
  // tool_use, rend - it is 2 and the index is 1.
  const auto index = static_cast<std::size_t>(blocks.rend() - it) - 1;
  json copy = *content;
  copy[index]["cache_control"] = marker;
  return copy;
}

// The order of the steps decides who goes without when the budget is short: with a limit of 2,
// markers on system and tools leave none for the messages. A step that places nothing uses no
// budget.
bool apply_cache_breakpoints(json& body, const AnthropicCfg& settings, WriteTtl ttl) {
  if (!body.is_object()) return count_cache_control(body) != 0;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it.key() == "cache_control") continue;  // a top-level marker member stays as sent
    remove_cache_control(it.value());
  }
  // Every other marker is gone, so the count is the top-level member alone; from here on it
  // counts the markers placed.
  const std::size_t limit = breakpoint_limit(settings);
  // The top-level member takes one place of the limit, even when it is null; with a limit of 1
  // nothing more is placed.
  std::size_t used = body.contains("cache_control") ? 1 : 0;
  const json marker = make_marker(ttl);

  if (used < limit && mark_system(body, marker)) ++used;
  if (used < limit && mark_last_tool(body, marker)) ++used;
  auto messages = body.find("messages");
  if (messages != body.end() && messages->is_array()) {
    if (used < limit && mark_last_message(*messages, marker)) ++used;
    if (used < limit && mark_earlier_user_message(*messages, marker, settings.min_prefix_tokens)) ++used;
  }
  return used != 0;
}

// PromptKeyHint::always replaces the tests on host, provider and model only. An empty conversation
// id, a provider named "off" or a key sent by the client still prevents the write.
bool apply_chat_prompt_cache_key(json& body, const ChatCacheKeyInputs& inputs) {
  if (inputs.hint == PromptKeyHint::off) return false;
  if (inputs.conversation_id.empty()) return false;
  // Compared in lower case and by prefix: "GPT-4o" matches "gpt-", while "openai/gpt-4o" does not.
  std::string model;
  if (body.is_object()) {
    auto m = body.find("model");
    if (m != body.end() && m->is_string()) model = to_lower_full(m->get_ref<const std::string&>());
  }
  const std::string url = to_lower_full(inputs.base_url);
  const bool wanted = contains_text(url, kOpenAiApiHost) || contains_text(url, kAzureOpenAiDomain) ||
                      contains_text(url, kOpenAiDottedDomain) ||
                      ascii_equals_ignore_case(inputs.provider_name, "openai") ||
                      inputs.hint == PromptKeyHint::always ||
                      model.starts_with("gpt-") || model.starts_with("o1") || model.starts_with("o3") ||
                      model.starts_with("o4");
  if (!wanted || ascii_equals_ignore_case(inputs.provider_name, "off")) return false;
  if (!body.is_object()) return false;
  auto key = body.find("prompt_cache_key");
  // Null counts as not sent. An empty string is kept here, whereas the Responses variant replaces
  // it.
  if (key != body.end() && !key->is_null()) return false;
  body["prompt_cache_key"] = std::string(inputs.conversation_id);
  return true;
}

// Of the input only the first item enters the key, so a conversation that resends its history
// keeps the same key while the input grows.
bool apply_responses_prompt_cache_key(json& body, std::string_view upstream_identity) {
  if (!body.is_object()) return false;
  auto existing = body.find("prompt_cache_key");
  if (existing != body.end() && !existing->is_null() &&
      !(existing->is_string() && existing->get_ref<const std::string&>().empty())) {
    return false;
  }
  std::string model;
  if (auto m = body.find("model"); m != body.end() && m->is_string()) model = m->get<std::string>();
  auto instructions = body.find("instructions");
  std::string instructions_text = instructions != body.end() ? write_json(*instructions) : "null";

  std::string first = "null";
  auto previous = body.find("previous_response_id");
  // With a previous response id the input holds just the new turn, and its first item would change
  // the key each time. The field is emptied instead, which also differs from the "null" of a
  // missing input.
  if (previous != body.end() && previous->is_string() && !previous->get_ref<const std::string&>().empty()) {
    first.clear();
  } else if (auto input = body.find("input"); input != body.end()) {
    if (input->is_string()) first = write_json(*input);
    else if (input->is_array() && !input->empty()) first = write_json(input->front());
  }
  std::string material;
  // Identity "u", model "m", no instructions and the input "hi" give u|m|null|"hi". A change to
  // this layout changes the keys and so loses the match with earlier requests.
  material.append(upstream_identity).append("|").append(model).append("|");
  material.append(instructions_text).append("|").append(first);
  body["prompt_cache_key"] = sha256_hex(material).substr(0, 32);
  return true;
}

}  // namespace tolvane
