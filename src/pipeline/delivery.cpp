/*
 * Turns a whole upstream answer into the body for the client. If translation is asked for,
 * whole_answer_body sends error statuses through anthropic_error_body and the rest through
 * convert_chat_answer_to_anthropic, which gathers content blocks, stop reason and usage. Absent or
 * unexpectedly typed members fall back to defaults, so an answer that parses as JSON still yields
 * a message with all its members.
 */
#include "pipeline/delivery.hpp"

#include "common/json_content.hpp"
#include "common/unicode.hpp"
#include "pipeline/sse.hpp"

namespace tolvane {
namespace {

// Text parts are joined without a separator, so "a" and "b" give "ab"; parts without a string
// "text" are dropped. Null content gives an empty string, for which the caller adds no block.
std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const Json& part : content) {
    if (!part.is_object()) continue;
    const auto it = part.find("text");
    if (it != part.end() && it->is_string()) text += it->get_ref<const std::string&>();
  }
  return text;
}

// Starts from a complete block and overwrites only what the call really supplies, so a malformed
// call still gives a block with an id, a name and an input.
Json tool_use_block(const Json& call) {
  // Members in byte order: the message is written in member order, for the tool input's sake.
  Json block = {{"id", "toolu_x"}, {"input", Json::object()}, {"name", ""}, {"type", "tool_use"}};
  if (!call.is_object()) return block;
  if (const auto id = call.find("id"); id != call.end() && id->is_string()) block["id"] = *id;
  std::string arguments = "{}";
  if (const auto function = call.find("function");
      function != call.end() && function->is_object()) {
    if (const auto name = function->find("name"); name != function->end() && name->is_string()) {
      block["name"] = *name;
    }
    if (const auto args = function->find("arguments");
        args != function->end() && args->is_string()) {
      arguments = args->get<std::string>();
    }
  }
  // Chat answers carry the arguments as JSON inside a string, while Anthropic expects the value
  // itself: the string {"a":1} becomes an object with the member a. Text that does not parse
  // leaves the empty object in place.
  auto input = parse_json(arguments);
  if (input.ok()) block["input"] = std::move(input.value());
  return block;
}

std::uint64_t count_or_zero(const Json& usage, const char* key) {
  const auto it = usage.find(key);
  if (it == usage.end()) return 0;
  // Must come before the signed test: is_number_integer is also true for unsigned values, and one
  // above the int64 range would turn negative there. Negative numbers, fractions and other types
  // give 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return 0;
}

// Anthropic counts input without the cache reads, and reports the reads on their own.
Json anthropic_usage_of(const Json& chat_usage) {
  const std::uint64_t prompt = count_or_zero(chat_usage, "prompt_tokens");
  const std::uint64_t output = count_or_zero(chat_usage, "completion_tokens");
  const auto details = chat_usage.find("prompt_tokens_details");
  if (details == chat_usage.end() || !details->is_object() || !details->contains("cached_tokens")) {
    return Json{{"input_tokens", prompt}, {"output_tokens", output}};
  }
  // A prompt of 1000 tokens with 800 cached becomes 200 input tokens and 800 cache reads. More
  // cached than prompt tokens gives 0 input, where a plain unsigned subtraction would wrap around.
  const std::uint64_t cached = count_or_zero(*details, "cached_tokens");
  return Json{{"cache_read_input_tokens", cached},
              {"input_tokens", prompt > cached ? prompt - cached : 0},
              {"output_tokens", output}};
}

// The message of an upstream error body: "error"."message", a string "error", a top-level
// "message", else the body's text trimmed.
std::string upstream_error_message(std::string_view body, std::uint16_t status) {
  // Each form that does not fit falls through to the next: an "error" object without a usable
  // "message" still leaves the top-level "message" and then the raw text to try.
  auto parsed = parse_json(body);
  if (parsed.ok() && parsed->is_object()) {
    const Json& answer = *parsed;
    if (const auto error = answer.find("error"); error != answer.end()) {
      if (error->is_string()) return error->get<std::string>();
      if (error->is_object()) {
        if (const auto* message = string_member(*error, "message")) return *message;
      }
    }
    if (const auto* message = string_member(answer, "message")) return *message;
  }
  // The body may hold bytes that are not UTF-8, and the text ends up in a JSON string, so it is
  // converted first. A blank body with status 502 gives "HTTP 502".
  std::string text(trim(utf8_lossy(body)));
  return text.empty() ? "HTTP " + std::to_string(status) : text;
}

}  // namespace

Json anthropic_error_body(std::uint16_t status, std::string_view upstream_body) {
  return Json{{"error",
               {{"message", upstream_error_message(upstream_body, status)},
                {"type", std::string(anthropic_error_type(status))}}},
              {"type", "error"}};
}

// Only the first choice is converted, as an Anthropic message holds a single answer. The blocks
// are added in the order thinking, text, tool use, and empty texts get no block.
Json convert_chat_answer_to_anthropic(const Json& answer, std::string_view model) {
  const Json* choice = nullptr;
  if (answer.is_object()) {
    const auto choices = answer.find("choices");
    if (choices != answer.end() && choices->is_array() && !choices->empty()) {
      choice = &choices->front();
    }
  }
  const Json* message = nullptr;
  if (choice != nullptr && choice->is_object()) {
    const auto it = choice->find("message");
    if (it != choice->end() && it->is_object()) message = &*it;
  }

  Json content = Json::array();
  bool has_tool_use = false;
  if (message != nullptr) {
    const auto reasoning = message->find("reasoning_content");
    if (reasoning != message->end() && reasoning->is_string() &&
        !reasoning->get_ref<const std::string&>().empty()) {
      content.push_back({{"thinking", *reasoning}, {"type", "thinking"}});
    }
    if (const auto text_value = message->find("content"); text_value != message->end()) {
      std::string text = content_text(*text_value);
      if (!text.empty()) content.push_back({{"text", std::move(text)}, {"type", "text"}});
    }
    const auto calls = message->find("tool_calls");
    if (calls != message->end() && calls->is_array()) {
      for (const Json& call : *calls) {
        content.push_back(tool_use_block(call));
        has_tool_use = true;
      }
    }
  }

  // A guess from the blocks, which stands only if the answer has no string "finish_reason";
  // otherwise the mapped reason replaces it.
  std::string stop_reason = has_tool_use ? "tool_use" : "end_turn";
  if (choice != nullptr && choice->is_object()) {
    const auto finish = choice->find("finish_reason");
    if (finish != choice->end() && finish->is_string()) {
      stop_reason = std::string(map_stop_reason(finish->get_ref<const std::string&>()));
    }
  }

  // The zeros stay when the upstream sent no usage object, so the message has the member either
  // way.
  Json usage = {{"input_tokens", 0}, {"output_tokens", 0}};
  if (answer.is_object()) {
    const auto it = answer.find("usage");
    if (it != answer.end() && it->is_object()) usage = anthropic_usage_of(*it);
  }

  return Json{{"content", std::move(content)},
              {"id", new_converted_message_id()},
              {"model", std::string(model)},
              {"role", "assistant"},
              {"stop_reason", std::move(stop_reason)},
              {"stop_sequence", nullptr},
              {"type", "message"},
              {"usage", std::move(usage)}};
}

// The status is tested before the body is parsed as an answer: an error body put through the chat
// conversion would become an empty assistant message that looks like a success.
std::string whole_answer_body(std::string upstream_body, std::uint16_t status, bool translate,
                              std::string_view model) {
  if (!translate) return upstream_body;
  if (status >= 400) return write_json(anthropic_error_body(status, upstream_body));
  auto parsed = parse_json(upstream_body);
  if (!parsed.ok()) return upstream_body;
  // Built in byte order; the tool inputs inside keep the order the model wrote them in.
  return write_json_in_order(convert_chat_answer_to_anthropic(*parsed, model));
}

}  // namespace tolvane
