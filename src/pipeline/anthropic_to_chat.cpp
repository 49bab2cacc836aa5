/*
 * Builds a new chat request from a parsed Anthropic request and leaves the input untouched. The
 * messages are converted first, all appended to one array so the conversation keeps its order. One
 * Anthropic message can become several chat messages, or none. Tools come next and the tool choice
 * after them, because the choice is written only once the result holds "tools". The sampling
 * limits, stop sequences and stream flag are copied last. The helpers share no state: they return
 * their piece, or null for "leave it out".
 */
#include "pipeline/anthropic_to_chat.hpp"

#include <string>

#include "common/json_content.hpp"
#include "common/json_writer.hpp"
#include "common/unicode.hpp"

namespace tolvane {

namespace {

using json = Json;

std::string string_or_empty(const json& object, const char* key) {
  const std::string* text = string_member(object, key);
  return text ? *text : std::string();
}

// The is_string() test has to come before get_ref, which throws when the value has another type.
bool has_type(const json& part, const char* type) {
  auto it = part.find("type");
  return it != part.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// Expects what image_part_of has checked: an object whose "data" is a string. Media type
// "image/jpeg" with data "AAAA" gives the URL "data:image/jpeg;base64,AAAA".
json image_part(const json& source) {
  std::string media_type = string_or_empty(source, "media_type");
  // string_or_empty cannot tell a missing type from an empty one, so the member is tested again:
  // only a missing or non-string type becomes PNG.
  if (!source.contains("media_type") || !source["media_type"].is_string()) media_type = "image/png";
  std::string url = "data:" + media_type + ";base64," + source["data"].get<std::string>();
  return {{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}};
}

json tool_call(const json& part) {
  // A call without input has no arguments: "{}", since providers refuse the text "null".
  auto input = part.find("input");
  // An explicit null counts as no input. Other input is written out as JSON text, because chat
  // carries arguments as a string and not as an object.
  const bool has_input = input != part.end() && !input->is_null();
  std::string arguments = has_input ? write_json_in_order(*input) : std::string("{}");
  return {{"id", string_or_empty(part, "id")},
          {"type", "function"},
          {"function", {{"name", string_or_empty(part, "name")}, {"arguments", std::move(arguments)}}}};
}

// An image part of a content array, or null when it carries no data.
json image_part_of(const json& part) {
  auto source = part.find("source");
  if (source == part.end() || !source->is_object()) return nullptr;
  auto data = source->find("data");
  // The type test guards get_ref, and together with the test of `source` it lets image_part read
  // "data" without checks.
  if (data == source->end() || !data->is_string() || data->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return image_part(*source);
}

// Images returned by a tool: a chat tool message carries text only, so they travel as image
// parts of the user message that follows the tool messages.
void collect_result_images(const json& result_content, json& images) {
  // String content holds no images; its text already went into the tool message.
  if (!result_content.is_array()) return;
  for (const auto& part : result_content) {
    if (!part.is_object() || !has_type(part, "image")) continue;
    json image = image_part_of(part);
    if (!image.is_null()) images.push_back(std::move(image));
  }
}

// One Anthropic message with array content becomes tool messages, then either one
// assistant tool-call message or one plain message (which also carries the images of the
// tool results).
void convert_array_message(const std::string& role, const json& content, json& out) {
  // `parts` and `concatenated` collect the same texts in two forms, and the end of the function
  // picks one. Tool messages skip these collectors and go straight to `out`, so they come before
  // whatever else this message yields.
  json parts = json::array();
  json result_images = json::array();
  json tool_calls = json::array();
  std::string concatenated;
  bool all_text = true;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    if (has_type(part, "text")) {
      auto text = part.find("text");
      // Empty texts are skipped, so a message made only of them leaves `parts` empty and produces
      // nothing.
      if (text == part.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
      // Texts are joined without a separator: "a" and "b" become "ab".
      concatenated += text->get_ref<const std::string&>();
      parts.push_back({{"type", "text"}, {"text", *text}});
    } else if (has_type(part, "image")) {
      json image = image_part_of(part);
      if (image.is_null()) continue;
      parts.push_back(std::move(image));
      all_text = false;
    } else if (has_type(part, "tool_use")) {
      tool_calls.push_back(tool_call(part));
    } else if (has_type(part, "tool_result")) {
      auto result = part.find("content");
      // The conditional yields a temporary, which this reference keeps alive to the end of the
      // block, so both uses below are valid.
      const json& result_content = result != part.end() ? *result : json(nullptr);
      out.push_back({{"role", "tool"},
                     {"tool_call_id", string_or_empty(part, "tool_use_id")},
                     {"content", join_text_parts(result_content)}});
      collect_result_images(result_content, result_images);
    }
  }
  if (!tool_calls.empty()) {
    // The role is fixed to "assistant" whatever `role` says, since tool calls belong to that role
    // in chat. Without text the "content" member is left out.
    json message = {{"role", "assistant"}, {"tool_calls", std::move(tool_calls)}};
    if (!concatenated.empty()) message["content"] = std::move(concatenated);
    out.push_back(std::move(message));
    if (!result_images.empty()) out.push_back({{"role", "user"}, {"content", std::move(result_images)}});
    return;
  }
  if (!result_images.empty()) {
    // Tool result images go first and the message's own parts follow in their order. A result with
    // an image plus the text "ok" gives a tool message, then one message holding the image and
    // "ok".
    for (auto& own : parts) result_images.push_back(std::move(own));
    parts = std::move(result_images);
    all_text = false;
  }
  if (!parts.empty()) {
    // Text alone is sent as a plain string; a single image is enough to switch to the array form.
    if (all_text) {
      out.push_back({{"role", role}, {"content", std::move(concatenated)}});
    } else {
      out.push_back({{"role", role}, {"content", std::move(parts)}});
    }
  }
}

json convert_messages(const json& request) {
  json out = json::array();
  auto system = request.find("system");
  if (system != request.end()) {
    std::string text = join_text_parts(*system);
    // Trimming only decides whether the prompt is blank; the text itself is written untrimmed.
    if (!trim(text).empty()) out.push_back({{"role", "system"}, {"content", std::move(text)}});
  }
  auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array()) return out;
  for (const auto& message : *messages) {
    // A missing or non-string role counts as "user". A message that is no object leaves `content`
    // null, matches neither branch below and is skipped.
    std::string role = "user";
    json content;
    if (message.is_object()) {
      auto r = message.find("role");
      if (r != message.end() && r->is_string()) role = r->get<std::string>();
      auto c = message.find("content");
      if (c != message.end()) content = *c;
    }
    if (content.is_string()) {
      if (!content.get_ref<const std::string&>().empty()) {
        out.push_back({{"role", role}, {"content", std::move(content)}});
      }
    } else if (content.is_array()) {
      convert_array_message(role, content, out);
    }
  }
  return out;
}

// Gives one function entry for each element, so the output is as long as the input. A tool without
// "input_schema" gets the schema of an object with no properties.
json convert_tools(const json& tools) {
  json out = json::array();
  for (const auto& tool : tools) {
    json parameters = json{{"type", "object"}, {"properties", json::object()}};
    if (tool.is_object() && tool.contains("input_schema")) parameters = tool["input_schema"];
    out.push_back({{"type", "function"},
                   {"function",
                    {{"name", string_or_empty(tool, "name")},
                     {"description", string_or_empty(tool, "description")},
                     {"parameters", std::move(parameters)}}}});
  }
  return out;
}

// Anthropic's tool_choice object in chat form; a null json means "not written".
json convert_tool_choice(const json& choice) {
  if (!choice.is_object()) return nullptr;
  auto type = choice.find("type");
  if (type == choice.end() || !type->is_string()) return nullptr;
  const std::string& t = type->get_ref<const std::string&>();
  // Chat's word for "must call some tool" is "required"; "auto" and "none" are spelled alike in
  // both forms.
  if (t == "any") return "required";
  if (t == "auto" || t == "none") return t;
  if (t == "tool") {
    return {{"type", "function"}, {"function", {{"name", string_or_empty(choice, "name")}}}};
  }
  return nullptr;
}

}  // namespace

json anthropic_to_chat_request(const json& request) {
  json chat = json::object();
  if (!request.is_object()) {
    // Even input that is no object yields the three members written for each request, so callers
    // can read them without a check.
    chat["model"] = "";
    chat["messages"] = json::array();
    chat["stream"] = false;
    return chat;
  }
  chat["model"] = string_or_empty(request, "model");
  chat["messages"] = convert_messages(request);

  auto tools = request.find("tools");
  // An empty list is not written either, which also keeps the tool choice below from being
  // written.
  if (tools != request.end() && tools->is_array() && !tools->empty()) chat["tools"] = convert_tools(*tools);

  // A tool choice without tools is refused by chat providers.
  auto choice = request.find("tool_choice");
  if (choice != request.end() && chat.contains("tools")) {
    json converted = convert_tool_choice(*choice);
    if (!converted.is_null()) chat["tool_choice"] = std::move(converted);
  }

  for (const char* key : {"max_tokens", "temperature", "top_p"}) {
    auto it = request.find(key);
    if (it != request.end() && !it->is_null()) chat[key] = *it;
  }
  auto stop = request.find("stop_sequences");
  if (stop != request.end() && stop->is_array() && !stop->empty()) chat["stop"] = *stop;

  auto stream = request.find("stream");
  chat["stream"] = stream != request.end() ? *stream : json(false);
  return chat;
}

}  // namespace tolvane
