/*
 * Plays a model provider that reports how much of each prompt a prefix cache would have served. A
 * request's body is parsed, its prompt is compared with those of earlier requests under the chosen
 * rules, the resulting hit is recorded, and an answer in the format of the request's path carries
 * the counts as usage, plain or streamed. With an agent script set, the Anthropic and Responses
 * answers also call a shell tool step by step. The caches lock their own mutexes; the shared
 * part's mutex guards the recorded hits and the script.
 */
#include "prefix_cache_upstream.hpp"

#include <algorithm>
#include <optional>

#include "common/unicode.hpp"

namespace tolvane::testing {
namespace {

// Token counts are a fixed division that rounds down, so they are repeatable and need no
// tokeniser.
constexpr std::uint64_t kBytesPerToken = 4;

// Adds up equal blocks from the front and stops inside the first that differs. {"abc", "xyz"}
// against {"abc", "xq"} gives 3 + 1 = 4. Blocks beyond the shorter list add nothing.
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

// A missing key or a value that is not a boolean counts as false.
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
  // Chat chunks pass an empty name and get a data line alone; the blank line at the end closes the
  // event.
  if (!name.empty()) event += "event: " + name + "\n";
  return event + "data: " + write_json(data) + "\n\n";
}

// What the model says on one turn: a shell command to run, or a closing text.
struct AgentTurn {
  // Empty when the turn ends with text and calls no tool.
  std::optional<std::string> command;
  std::size_t number = 0;  // tool results the request already holds
  std::string text = "ok";
};

std::size_t count_typed(const Json& items, std::string_view type) {
  std::size_t count = 0;
  if (!items.is_array()) return 0;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    if (item.value("type", std::string()) == type) ++count;
    auto content = item.find("content");
    // Anthropic tool results lie inside the content of a message, so the count goes down into it;
    // Responses items lie at the top level. Content that is a string adds 0.
    if (content != item.end()) count += count_typed(*content, type);
  }
  return count;
}

// Whether the request offers the shell tool the script calls (side requests of a command
// line, such as titles or summaries, do not and get the plain answer).
bool offers_shell(const Json& body, bool anthropic) {
  auto tools = body.find("tools");
  if (tools == body.end() || !tools->is_array()) return false;
  const char* name = anthropic ? "Bash" : "exec_command";
  return std::any_of(tools->begin(), tools->end(),
                     [&](const Json& tool) { return tool.is_object() && tool.value("name", std::string()) == name; });
}

AgentTurn agent_turn(const Json& body, bool anthropic, const std::vector<std::string>& script) {
  AgentTurn turn;
  // Such a request keeps the defaults: the text "ok", number 0 and no command.
  if (script.empty() || !offers_shell(body, anthropic)) return turn;
  // The position in the script comes from the request itself, so no progress is stored and a
  // repeated request gets the same step. With two commands, 0 results give the first, 1 the
  // second, and 2 the closing text.
  turn.number = anthropic ? count_typed(body.value("messages", Json::array()), "tool_result")
                          : count_typed(body.value("input", Json::array()), "function_call_output");
  if (turn.number < script.size()) {
    turn.command = script[turn.number];
    turn.text = "Next I run: " + *turn.command;
  } else {
    turn.text = "All steps are done: the build passes and the change is committed.";
  }
  return turn;
}

Json anthropic_content(const AgentTurn& turn) {
  Json content = Json::array({{{"type", "text"}, {"text", turn.text}}});
  if (turn.command) {
    content.push_back({{"type", "tool_use"},
                       {"id", "toolu_" + std::to_string(turn.number)},
                       {"name", "Bash"},
                       {"input", {{"command", *turn.command}, {"description", "step " + std::to_string(turn.number)}}}});
  }
  return content;
}

Json responses_item(const AgentTurn& turn) {
  if (turn.command) {
    return {{"type", "function_call"},
            {"id", "fc_" + std::to_string(turn.number)},
            {"call_id", "call_" + std::to_string(turn.number)},
            {"name", "exec_command"},
            {"status", "completed"},
            {"arguments", write_json(Json{{"cmd", *turn.command}})}};
  }
  return {{"type", "message"},
          {"id", "msg_prefix_" + std::to_string(turn.number)},
          {"role", "assistant"},
          {"status", "completed"},
          {"content", Json::array({{{"type", "output_text"}, {"text", turn.text}, {"annotations", Json::array()}}})}};
}

Json chat_usage(const PrefixCacheHit& hit) {
  return {{"prompt_tokens", hit.prompt_tokens},
          {"completion_tokens", 1},
          {"total_tokens", hit.prompt_tokens + 1},
          {"prompt_tokens_details", {{"cached_tokens", hit.cached_tokens}}}};
}

Json anthropic_usage(const PrefixCacheHit& hit, std::uint64_t output) {
  // Anthropic's input_tokens leaves out what was read from or written to the cache. A prompt of
  // 100 tokens with 60 read and 30 written reports 10. The unsigned subtraction needs read plus
  // written to stay within the prompt, which observe_anthropic ensures.
  return {{"input_tokens", hit.prompt_tokens - hit.cached_tokens - hit.written_tokens},
          {"cache_read_input_tokens", hit.cached_tokens},
          {"cache_creation_input_tokens", hit.written_tokens},
          {"cache_creation",
           {{"ephemeral_5m_input_tokens", hit.written_5m}, {"ephemeral_1h_input_tokens", hit.written_1h}}},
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
  // A streamed chat answer reports usage only when asked, in an extra chunk with empty choices
  // before the end mark.
  if (options != body.end() && options->is_object() && flag(*options, "include_usage")) {
    Json usage = base;
    usage["choices"] = Json::array();
    usage["usage"] = chat_usage(hit);
    events.push_back(sse_event("", usage));
  }
  events.push_back("data: [DONE]\n\n");
  return ScriptedResponse::sse(std::move(events), std::chrono::milliseconds(0));
}

ScriptedResponse anthropic_answer(const Json& body, const PrefixCacheHit& hit, const AgentTurn& turn) {
  const Json model = model_of(body);
  // Clients join streamed pieces by message id: each turn's answer has its own.
  const std::string id = "msg_prefix_" + std::to_string(turn.number);
  const Json content = anthropic_content(turn);
  // Must agree with the content: "tool_use" tells the client to run the command and send its
  // result.
  const char* stop_reason = turn.command ? "tool_use" : "end_turn";
  if (!flag(body, "stream")) {
    return ScriptedResponse::json(
        200, write_json({{"id", id},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", model},
                         {"content", content},
                         {"stop_reason", stop_reason},
                         {"stop_sequence", nullptr},
                         {"usage", anthropic_usage(hit, 1)}}));
  }
  std::vector<std::string> events;
  // The first event brings the input and cache counts with 0 output tokens; the output count
  // follows in message_delta.
  events.push_back(sse_event(
      "message_start", {{"type", "message_start"},
                        {"message", {{"id", id}, {"type", "message"}, {"role", "assistant"},
                                     {"model", model}, {"content", Json::array()},
                                     {"stop_reason", nullptr}, {"usage", anthropic_usage(hit, 0)}}}}));
  for (std::size_t i = 0; i < content.size(); ++i) {
    const Json& block = content[i];
    const bool tool = block["type"] == "tool_use";
    // The opening event shows the block emptied, because clients add the delta to it and would
    // otherwise hold the text twice. A tool's input travels as JSON text in a single delta.
    Json start = block;
    if (tool) start["input"] = Json::object();
    else start["text"] = "";
    events.push_back(sse_event("content_block_start",
                               {{"type", "content_block_start"}, {"index", i}, {"content_block", start}}));
    const Json delta = tool ? Json{{"type", "input_json_delta"}, {"partial_json", write_json(block["input"])}}
                            : Json{{"type", "text_delta"}, {"text", block["text"]}};
    events.push_back(sse_event("content_block_delta",
                               {{"type", "content_block_delta"}, {"index", i}, {"delta", delta}}));
    events.push_back(sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", i}}));
  }
  events.push_back(sse_event("message_delta", {{"type", "message_delta"},
                                               {"delta", {{"stop_reason", stop_reason}}},
                                               {"usage", {{"output_tokens", 1}}}}));
  events.push_back(sse_event("message_stop", {{"type", "message_stop"}}));
  return ScriptedResponse::sse(std::move(events), std::chrono::milliseconds(0));
}

Json responses_usage(const PrefixCacheHit& hit) {
  // Here input_tokens includes the cached ones: 100 prompt tokens with 60 cached are reported as
  // 100 and 60.
  return {{"input_tokens", hit.prompt_tokens},
          {"input_tokens_details", {{"cached_tokens", hit.cached_tokens}}},
          {"output_tokens", 1},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", hit.prompt_tokens + 1}};
}

ScriptedResponse responses_answer(const Json& body, const PrefixCacheHit& hit, const AgentTurn& turn) {
  const Json item = responses_item(turn);
  // The same object serves as the plain answer and as the payload of the closing stream event, so
  // both forms agree.
  Json response = {{"id", "resp_prefix_" + std::to_string(turn.number)},
                   {"object", "response"},
                   {"status", "completed"},
                   {"model", model_of(body)},
                   {"output", Json::array({item})},
                   {"usage", responses_usage(hit)}};
  if (!flag(body, "stream")) return ScriptedResponse::json(200, write_json(response));
  // At the start of a stream neither output nor usage exists yet, so the copy drops them.
  Json created = response;
  created["status"] = "in_progress";
  created["output"] = Json::array();
  created.erase("usage");
  // The item is announced empty; the delta events fill it, and output_item.done repeats it
  // complete.
  Json opened = item;
  opened["status"] = "in_progress";
  if (turn.command) opened["arguments"] = "";
  else opened["content"] = Json::array();
  std::vector<std::string> events;
  events.push_back(sse_event("response.created", {{"type", "response.created"}, {"response", created}}));
  events.push_back(sse_event("response.output_item.added",
                             {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", opened}}));
  if (turn.command) {
    events.push_back(sse_event("response.function_call_arguments.delta",
                               {{"type", "response.function_call_arguments.delta"}, {"output_index", 0},
                                {"item_id", item["id"]}, {"delta", item["arguments"]}}));
    events.push_back(sse_event("response.function_call_arguments.done",
                               {{"type", "response.function_call_arguments.done"}, {"output_index", 0},
                                {"item_id", item["id"]}, {"arguments", item["arguments"]}}));
  } else {
    events.push_back(sse_event("response.output_text.delta", {{"type", "response.output_text.delta"},
                                                              {"output_index", 0},
                                                              {"content_index", 0},
                                                              {"item_id", item["id"]},
                                                              {"delta", turn.text}}));
  }
  events.push_back(sse_event("response.output_item.done",
                             {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}));
  events.push_back(sse_event("response.completed", {{"type", "response.completed"}, {"response", response}}));
  return ScriptedResponse::sse(std::move(events), std::chrono::milliseconds(0));
}

// Divides what char_count returns, whereas PrefixCache::observe divides sizes in bytes.
std::uint64_t tokens_of(std::string_view text) { return char_count(text) / kBytesPerToken; }

// Appends one element with its "cache_control" taken out; true when it carried one.
bool append_stripped(std::string& text, Json element) {
  bool marked = false;
  if (element.is_object()) {
    auto it = element.find("cache_control");
    if (it != element.end()) {
      // A null "cache_control" is removed too but sets no breakpoint. Since the marker never
      // enters the text, moving it to another block between two requests leaves their common
      // prefix intact.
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
  // Any other value, such as a single object, becomes a list of one block.
  return Json::array({value});
}

bool one_hour_marker(const Json& block) {
  if (!block.is_object()) return false;
  auto marker = block.find("cache_control");
  // A marker without a "ttl", or with another one, counts as five-minute.
  return marker != block.end() && marker->is_object() && marker->value("ttl", std::string()) == "1h";
}

void append_blocks(ProviderPrompt& prompt, const Json& blocks) {
  for (const Json& block : blocks) {
    // Read from the untouched block, as append_stripped takes the marker out of its own copy.
    const bool one_hour = one_hour_marker(block);
    const bool marked = append_stripped(prompt.text, block);
    // Positions are byte offsets into the text and only grow, which the binary search in
    // observe_anthropic needs. Blocks of 50 and 30 bytes with the second marked give block_ends
    // {50, 80} and breakpoints {80}.
    prompt.block_ends.push_back(prompt.text.size());
    if (marked) {
      prompt.breakpoints.push_back(prompt.text.size());
      // Stays parallel to `breakpoints`: the same index describes the same marker.
      prompt.one_hour.push_back(one_hour);
    }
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
  // Tools, system and messages are appended in this fixed order, whatever the order in the body,
  // so a changed tool makes everything after it differ.
  auto tools = body.find("tools");
  if (tools != body.end() && tools->is_array()) append_blocks(prompt, *tools);
  auto system = body.find("system");
  if (system != body.end()) append_blocks(prompt, as_blocks(*system));
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return prompt;
  for (const Json& message : *messages) {
    if (!message.is_object()) continue;
    // The role is part of the text, so equal content under another role does not match; it ends no
    // block of its own.
    prompt.text += "\n" + write_json(message.value("role", Json("")));
    auto content = message.find("content");
    if (content != message.end()) append_blocks(prompt, as_blocks(*content));
  }
  return prompt;
}

ProviderPrompt openai_prompt(const Json& body) {
  ProviderPrompt prompt;
  if (!body.is_object()) return prompt;
  // A missing key adds nothing, so one loop serves chat bodies and Responses bodies alike.
  for (const char* key : {"tools", "instructions", "input"}) {
    auto it = body.find(key);
    if (it != body.end()) prompt.text += write_json(*it);
  }
  auto messages = body.find("messages");
  if (messages != body.end() && messages->is_array()) {
    // Messages are written one by one without the array's brackets, so a conversation that only
    // grew keeps its earlier text as an exact prefix.
    for (const Json& message : *messages) prompt.text += write_json(message);
  }
  auto key = body.find("prompt_cache_key");
  // observe_openai compares only prompts with equal keys; without a string here the key keeps its
  // default.
  if (key != body.end() && key->is_string()) prompt.key = "key:" + key->get<std::string>();
  return prompt;
}

PrefixCacheHit ProviderPrefixCache::observe_anthropic(const ProviderPrompt& prompt) {
  std::lock_guard lock(mutex_);
  // At each of its breakpoints the provider looks for an entry an earlier request wrote there
  // or at one of the block ends just before it.
  std::size_t read = 0;
  for (std::size_t own : prompt.breakpoints) {
    const auto at = std::lower_bound(prompt.block_ends.begin(), prompt.block_ends.end(), own);
    // Steps back at most kLookbackBlocks block ends, stopping at the first one.
    const auto first = at - std::min<std::ptrdiff_t>(at - prompt.block_ends.begin(), kLookbackBlocks);
    for (auto end = first; end != prompt.block_ends.end() && *end <= own; ++end) {
      // Only a longer match is of interest, so `read` never shrinks from one breakpoint to the
      // next.
      if (*end <= read) continue;
      for (const ProviderPrompt& earlier : anthropic_seen_) {
        const bool written = std::find(earlier.breakpoints.begin(), earlier.breakpoints.end(), *end) !=
                             earlier.breakpoints.end();
        // An entry counts only if an earlier request had a breakpoint at this very offset and the
        // same text up to it. After a request marked at 80, one with block ends 50, 80, 120 marked
        // at 120 reads 80, if the lookback reaches that far.
        if (written && prompt.text.compare(0, *end, earlier.text, 0, *end) == 0) {
          read = *end;
          break;
        }
      }
    }
  }
  // Stored after the search, so a request cannot hit its own entry.
  anthropic_seen_.push_back(prompt);
  PrefixCacheHit hit;
  hit.prompt_tokens = tokens_of(prompt.text);
  hit.cached_tokens = tokens_of(std::string_view(prompt.text).substr(0, read));
  // Each breakpoint after the read writes the stretch since the one before at its own TTL.
  std::uint64_t before = hit.cached_tokens;
  for (std::size_t i = 0; i < prompt.breakpoints.size(); ++i) {
    if (prompt.breakpoints[i] <= read) continue;
    const std::uint64_t upto = tokens_of(std::string_view(prompt.text).substr(0, prompt.breakpoints[i]));
    // With 20 tokens read, a five-minute breakpoint at 30 and a one-hour one at 50, this writes 10
    // and then 20 tokens. Text behind the last breakpoint counts as neither read nor written.
    const std::uint64_t stretch = upto > before ? upto - before : 0;
    (i < prompt.one_hour.size() && prompt.one_hour[i] ? hit.written_1h : hit.written_5m) += stretch;
    before = std::max(before, upto);
  }
  hit.written_tokens = hit.written_5m + hit.written_1h;
  return hit;
}

PrefixCacheHit ProviderPrefixCache::observe_openai(const ProviderPrompt& prompt) {
  std::lock_guard lock(mutex_);
  std::size_t common = 0;
  for (const ProviderPrompt& earlier : openai_seen_) {
    // The longest prefix shared with any earlier prompt of the same key wins, not the one of the
    // latest request.
    if (earlier.key == prompt.key) common = std::max(common, common_prefix(earlier.text, prompt.text));
  }
  openai_seen_.push_back(prompt);
  PrefixCacheHit hit;
  hit.prompt_tokens = tokens_of(prompt.text);
  const std::uint64_t cached = tokens_of(std::string_view(prompt.text).substr(0, common));
  // A shared prefix shorter than kOpenAiMinTokens is reported as no hit at all.
  if (hit.prompt_tokens >= kOpenAiMinTokens && cached >= kOpenAiMinTokens) hit.cached_tokens = cached;
  return hit;
}

std::vector<std::string> prompt_blocks(const Json& body) {
  std::vector<std::string> blocks;
  // A body that is not an object still makes one block, so it can be compared.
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
  // Compared before the request joins the list, so the first one finds 0. A request of 400 bytes
  // sharing 250 with an earlier one gives 100 prompt and 62 cached tokens.
  for (const auto& earlier : seen_) best = std::max(best, common_bytes(earlier, blocks));
  seen_.push_back(blocks);
  return PrefixCacheHit{"", total / kBytesPerToken, best / kBytesPerToken};
}

PrefixCacheUpstream::PrefixCacheUpstream(TestUpstream& upstream, PrefixCacheRules rules) {
  shared_->rules = rules;
  // The handlers hold the shared part, so they stay valid whichever object goes first.
  for (const char* path : {"/v1/chat/completions", "/v1/messages", "/v1/responses"}) {
    // prompt_blocks does not read "input", so the block rules register no handler for the
    // Responses path.
    if (rules == PrefixCacheRules::any_prefix && std::string_view(path) == "/v1/responses") continue;
    upstream.on(path, [shared = shared_](const RecordedRequest& request) {
      return answer_with(*shared, request);
    });
  }
}

void PrefixCacheUpstream::set_agent_script(std::vector<std::string> commands) {
  std::lock_guard lock(shared_->mutex);
  // Takes effect with the next request that copies the script; an answer already being built keeps
  // its own copy.
  shared_->script = std::move(commands);
}

std::vector<PrefixCacheHit> PrefixCacheUpstream::hits() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->hits;
}

ScriptedResponse PrefixCacheUpstream::answer(const RecordedRequest& request) {
  // Takes the same route as the registered handlers, so the hit is recorded here as well.
  return answer_with(*shared_, request);
}

ScriptedResponse PrefixCacheUpstream::answer_with(Shared& shared, const RecordedRequest& request) {
  auto body = parse_json(request.body);
  // Refused before a cache sees it, so a bad body leaves no hit and no entry.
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
  // The observers leave the path empty, so it is filled in before the hit is recorded.
  hit.path = request.path;
  std::vector<std::string> script;
  {
    // Held only to record the hit and copy the script; the answer is built without it. With
    // concurrent requests the order of the hits can differ from the order in which the cache saw
    // them.
    std::lock_guard lock(shared.mutex);
    shared.hits.push_back(hit);
    script = shared.script;
  }
  if (anthropic) return anthropic_answer(*body, hit, agent_turn(*body, true, script));
  if (request.path == "/v1/responses") return responses_answer(*body, hit, agent_turn(*body, false, script));
  // Chat requests ignore the script and get the fixed text "ok".
  return chat_answer(*body, hit);
}

}  // namespace tolvane::testing
