#include "prefix_cache_upstream.hpp"

#include <algorithm>

#include "common/unicode.hpp"

namespace tolvane::testing {
namespace {

constexpr std::uint64_t kBytesPerToken = 4;

std::uint64_t common_bytes(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::uint64_t bytes = 0;
  const std::size_t blocks = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < blocks; ++i) {
    if (a[i] == b[i]) {
      bytes += a[i].size();
      continue;
    }
    const auto diff = std::mismatch(a[i].begin(), a[i].end(), b[i].begin(), b[i].end());
    return bytes + static_cast<std::uint64_t>(diff.first - a[i].begin());
  }
  return bytes;
}

bool flag(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

Json model_of(const Json& body) {
  auto it = body.find("model");
  return it != body.end() && it->is_string() ? *it : Json("test-model");
}

std::string sse_event(const std::string& name, const Json& data) {
  std::string event;
  if (!name.empty()) event += "event: " + name + "\n";
  return event + "data: " + write_json(data) + "\n\n";
}

Json chat_usage(const PrefixCacheHit& hit) {
  return {{"prompt_tokens", hit.prompt_tokens},
          {"completion_tokens", 1},
          {"total_tokens", hit.prompt_tokens + 1},
          {"prompt_tokens_details", {{"cached_tokens", hit.cached_tokens}}}};
}

Json anthropic_usage(const PrefixCacheHit& hit, std::uint64_t output) {
  return {{"input_tokens", hit.prompt_tokens - hit.cached_tokens - hit.written_tokens},
          {"cache_read_input_tokens", hit.cached_tokens},
          {"cache_creation_input_tokens", hit.written_tokens},
          {"output_tokens", output}};
}

ScriptedResponse chat_answer(const Json& body, const PrefixCacheHit& hit) {
  const Json model = model_of(body);
  if (!flag(body, "stream")) {
    return ScriptedResponse::json(
        200, write_json({{"id", "chatcmpl-prefix"},
                         {"object", "chat.completion"},
                         {"model", model},
                         {"choices", {{{"index", 0},
                                       {"message", {{"role", "assistant"}, {"content", "ok"}}},
                                       {"finish_reason", "stop"}}}},
                         {"usage", chat_usage(hit)}}));
  }
  const Json base = {{"id", "chatcmpl-prefix"}, {"object", "chat.completion.chunk"}, {"model", model}};
  std::vector<std::string> events;
  Json delta = base;
  delta["choices"] = {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", "ok"}}}}};
  events.push_back(sse_event("", delta));
  Json stop = base;
  stop["choices"] = {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}};
  events.push_back(sse_event("", stop));
  auto options = body.find("stream_options");
  if (options != body.end() && options->is_object() && flag(*options, "include_usage")) {
    Json usage = base;
    usage["choices"] = Json::array();
    usage["usage"] = chat_usage(hit);
    events.push_back(sse_event("", usage));
  }
  events.push_back("data: [DONE]\n\n");
  return ScriptedResponse::sse(std::move(events), std::chrono::milliseconds(0));
}

ScriptedResponse anthropic_answer(const Json& body, const PrefixCacheHit& hit) {
  const Json model = model_of(body);
  const Json content = Json::array({{{"type", "text"}, {"text", "ok"}}});
  if (!flag(body, "stream")) {
    return ScriptedResponse::json(
        200, write_json({{"id", "msg_prefix"},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", model},
                         {"content", content},
                         {"stop_reason", "end_turn"},
                         {"stop_sequence", nullptr},
                         {"usage", anthropic_usage(hit, 1)}}));
  }
  std::vector<std::string> events;
  events.push_back(sse_event(
      "message_start", {{"type", "message_start"},
                        {"message", {{"id", "msg_prefix"}, {"type", "message"}, {"role", "assistant"},
                                     {"model", model}, {"content", Json::array()},
                                     {"stop_reason", nullptr}, {"usage", anthropic_usage(hit, 0)}}}}));
  events.push_back(sse_event("content_block_start",
                             {{"type", "content_block_start"}, {"index", 0},
                              {"content_block", {{"type", "text"}, {"text", ""}}}}));
  events.push_back(sse_event("content_block_delta",
                             {{"type", "content_block_delta"}, {"index", 0},
                              {"delta", {{"type", "text_delta"}, {"text", "ok"}}}}));
  events.push_back(sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
  events.push_back(sse_event("message_delta", {{"type", "message_delta"},
                                               {"delta", {{"stop_reason", "end_turn"}}},
                                               {"usage", {{"output_tokens", 1}}}}));
  events.push_back(sse_event("message_stop", {{"type", "message_stop"}}));
  return ScriptedResponse::sse(std::move(events), std::chrono::milliseconds(0));
}


Json responses_usage(const PrefixCacheHit& hit) {
  return {{"input_tokens", hit.prompt_tokens},
          {"input_tokens_details", {{"cached_tokens", hit.cached_tokens}}},
          {"output_tokens", 1},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", hit.prompt_tokens + 1}};
}

ScriptedResponse responses_answer(const Json& body, const PrefixCacheHit& hit) {
  Json response = {{"id", "resp_prefix"},
                   {"object", "response"},
                   {"status", "completed"},
                   {"model", model_of(body)},
                   {"output", Json::array({{{"type", "message"},
                                            {"id", "msg_prefix"},
                                            {"role", "assistant"},
                                            {"status", "completed"},
                                            {"content", Json::array({{{"type", "output_text"},
                                                                      {"text", "ok"},
                                                                      {"annotations", Json::array()}}})}}})},
                   {"usage", responses_usage(hit)}};
  if (!flag(body, "stream")) return ScriptedResponse::json(200, write_json(response));
  Json created = response;
  created["status"] = "in_progress";
  created["output"] = Json::array();
  created.erase("usage");
  std::vector<std::string> events;
  events.push_back(sse_event("response.created", {{"type", "response.created"}, {"response", created}}));
  events.push_back(sse_event("response.output_text.delta", {{"type", "response.output_text.delta"},
                                                            {"output_index", 0},
                                                            {"content_index", 0},
                                                            {"delta", "ok"}}));
  events.push_back(sse_event("response.completed", {{"type", "response.completed"}, {"response", response}}));
  return ScriptedResponse::sse(std::move(events), std::chrono::milliseconds(0));
}

std::uint64_t tokens_of(std::string_view text) { return char_count(text) / kBytesPerToken; }

// Appends one element with its "cache_control" taken out; true when it carried one.
bool append_stripped(std::string& text, Json element) {
  bool marked = false;
  if (element.is_object()) {
    auto it = element.find("cache_control");
    if (it != element.end()) {
      marked = !it->is_null();
      element.erase(it);
    }
  }
  text += write_json(element);
  return marked;
}

// A string is read as one text block, as the provider tokenises both alike.
Json as_blocks(const Json& value) {
  if (value.is_string()) return Json::array({{{"text", value}, {"type", "text"}}});
  if (value.is_array()) return value;
  return Json::array({value});
}

void append_blocks(ProviderPrompt& prompt, const Json& blocks) {
  for (const Json& block : blocks) {
    if (append_stripped(prompt.text, block)) prompt.breakpoints.push_back(prompt.text.size());
  }
}

std::size_t common_prefix(const std::string& a, const std::string& b) {
  const auto diff = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(diff.first - a.begin());
}

}  // namespace

ProviderPrompt anthropic_prompt(const Json& body) {
  ProviderPrompt prompt;
  if (!body.is_object()) return prompt;
  auto tools = body.find("tools");
  if (tools != body.end() && tools->is_array()) append_blocks(prompt, *tools);
  auto system = body.find("system");
  if (system != body.end()) append_blocks(prompt, as_blocks(*system));
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return prompt;
  for (const Json& message : *messages) {
    if (!message.is_object()) continue;
    prompt.text += "\n" + write_json(message.value("role", Json("")));
    auto content = message.find("content");
    if (content != message.end()) append_blocks(prompt, as_blocks(*content));
  }
  return prompt;
}

ProviderPrompt openai_prompt(const Json& body) {
  ProviderPrompt prompt;
  if (!body.is_object()) return prompt;
  for (const char* key : {"tools", "instructions", "input"}) {
    auto it = body.find(key);
    if (it != body.end()) prompt.text += write_json(*it);
  }
  auto messages = body.find("messages");
  if (messages != body.end() && messages->is_array()) {
    for (const Json& message : *messages) prompt.text += write_json(message);
  }
  auto key = body.find("prompt_cache_key");
  if (key != body.end() && key->is_string()) prompt.key = "key:" + key->get<std::string>();
  return prompt;
}

PrefixCacheHit ProviderPrefixCache::observe_anthropic(const ProviderPrompt& prompt) {
  const std::size_t last = prompt.breakpoints.empty() ? 0 : prompt.breakpoints.back();
  std::lock_guard lock(mutex_);
  std::size_t read = 0;
  for (const ProviderPrompt& earlier : anthropic_seen_) {
    for (std::size_t entry : earlier.breakpoints) {
      if (entry <= read || entry > last) continue;
      if (prompt.text.compare(0, entry, earlier.text, 0, entry) == 0) read = entry;
    }
  }
  anthropic_seen_.push_back(prompt);
  PrefixCacheHit hit;
  hit.prompt_tokens = tokens_of(prompt.text);
  hit.cached_tokens = tokens_of(std::string_view(prompt.text).substr(0, read));
  hit.written_tokens = tokens_of(std::string_view(prompt.text).substr(0, last)) - hit.cached_tokens;
  return hit;
}

PrefixCacheHit ProviderPrefixCache::observe_openai(const ProviderPrompt& prompt) {
  std::lock_guard lock(mutex_);
  std::size_t common = 0;
  for (const ProviderPrompt& earlier : openai_seen_) {
    if (earlier.key == prompt.key) common = std::max(common, common_prefix(earlier.text, prompt.text));
  }
  openai_seen_.push_back(prompt);
  PrefixCacheHit hit;
  hit.prompt_tokens = tokens_of(prompt.text);
  const std::uint64_t cached = tokens_of(std::string_view(prompt.text).substr(0, common));
  if (hit.prompt_tokens >= kOpenAiMinTokens && cached >= kOpenAiMinTokens) hit.cached_tokens = cached;
  return hit;
}

std::vector<std::string> prompt_blocks(const Json& body) {
  std::vector<std::string> blocks;
  if (!body.is_object()) return {write_json(body)};
  for (const char* key : {"tools", "system", "instructions"}) {
    auto it = body.find(key);
    if (it != body.end()) blocks.push_back(write_json(*it));
  }
  auto messages = body.find("messages");
  if (messages != body.end() && messages->is_array()) {
    for (const Json& message : *messages) blocks.push_back(write_json(message));
  }
  return blocks;
}

PrefixCacheHit PrefixCache::observe(const std::vector<std::string>& blocks) {
  std::uint64_t total = 0;
  for (const std::string& block : blocks) total += block.size();
  std::lock_guard lock(mutex_);
  std::uint64_t best = 0;
  for (const auto& earlier : seen_) best = std::max(best, common_bytes(earlier, blocks));
  seen_.push_back(blocks);
  return PrefixCacheHit{"", total / kBytesPerToken, best / kBytesPerToken};
}

PrefixCacheUpstream::PrefixCacheUpstream(TestUpstream& upstream, PrefixCacheRules rules) {
  shared_->rules = rules;
  // The handlers hold the shared part, so they stay valid whichever object goes first.
  for (const char* path : {"/v1/chat/completions", "/v1/messages", "/v1/responses"}) {
    if (rules == PrefixCacheRules::any_prefix && std::string_view(path) == "/v1/responses") continue;
    upstream.on(path, [shared = shared_](const RecordedRequest& request) {
      return answer_with(*shared, request);
    });
  }
}

std::vector<PrefixCacheHit> PrefixCacheUpstream::hits() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->hits;
}

ScriptedResponse PrefixCacheUpstream::answer(const RecordedRequest& request) {
  return answer_with(*shared_, request);
}

ScriptedResponse PrefixCacheUpstream::answer_with(Shared& shared, const RecordedRequest& request) {
  auto body = parse_json(request.body);
  if (!body.ok() || !body->is_object()) {
    return ScriptedResponse::json(
        400, R"({"error":{"message":"request body is not a JSON object","type":"invalid_request_error"}})");
  }
  const bool anthropic = request.path == "/v1/messages";
  PrefixCacheHit hit;
  if (shared.rules == PrefixCacheRules::any_prefix) {
    hit = shared.cache.observe(prompt_blocks(*body));
  } else if (anthropic) {
    hit = shared.provider.observe_anthropic(anthropic_prompt(*body));
  } else {
    hit = shared.provider.observe_openai(openai_prompt(*body));
  }
  hit.path = request.path;
  {
    std::lock_guard lock(shared.mutex);
    shared.hits.push_back(hit);
  }
  if (anthropic) return anthropic_answer(*body, hit);
  if (request.path == "/v1/responses") return responses_answer(*body, hit);
  return chat_answer(*body, hit);
}

}  // namespace tolvane::testing
