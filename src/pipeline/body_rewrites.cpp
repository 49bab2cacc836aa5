/*
 * Edits parsed request bodies in place: model name, stream options, tool order, tool schemas and a
 * trailing context message. It also fills in the address and key the scoring model is called with.
 * The functions keep no state and can be called independently. Values of an unexpected type are
 * mostly left as they are instead of being reported. Sorting makes the result independent of the
 * order in which a client lists distinctly named tools.
 */
#include "pipeline/body_rewrites.hpp"

#include <algorithm>
#include <numeric>

#include "common/json_content.hpp"
#include "common/unicode.hpp"

namespace tolvane {

void set_body_model(Json& body, const std::string& name) {
  if (body.is_object()) body["model"] = name;
}

namespace {

// A full object that gains a member grows its vector, which copies every member value when
// moving may throw, and a member's `const` name makes it so: a body gaining "stream" would
// copy its whole conversation. Room made here moves the values; only the names are copied.
void make_room_for_one_more(Json::object_t& members) {
  // With spare capacity the next insertion does not reallocate, so nothing has to be moved.
  if (members.size() < members.capacity()) return;
  Json::object_t grown;
  // Doubling keeps repeated growth cheap, and the + 1 covers an empty object: 0 members reserve 1,
  // 4 reserve 9.
  grown.reserve(2 * members.size() + 1);
  for (auto& member : members) grown.emplace_back(member.first, std::move(member.second));
  members.swap(grown);
}

}  // namespace

void set_stream_flag(Json& body, bool stream) {
  if (!body.is_object()) return;
  Json::object_t& members = body.get_ref<Json::object_t&>();
  // An existing flag is overwritten where it stands and needs no room.
  if (members.find("stream") == members.end()) make_room_for_one_more(members);
  body["stream"] = stream;
}

// Named tools come first, in byte order of their names; unnamed ones follow, and ties keep their
// positions. The list b, unnamed, a becomes a, b, unnamed. Comparing positions last leaves no two
// different tools equal.
bool compare_tools_by_name(std::size_t pos_a, const Json& a, std::size_t pos_b, const Json& b) {
  const std::string_view name_a = tool_function_name(a);
  const std::string_view name_b = tool_function_name(b);
  if (!name_a.empty() && !name_b.empty() && name_a != name_b) return name_a < name_b;
  if (name_a.empty() != name_b.empty()) return !name_a.empty();
  return pos_a < pos_b;
}

// Returns a copy with the member order kept; the only change, at any depth, is that "required"
// lists are sorted. {"required": ["b", "a"]} becomes {"required": ["a", "b"]}.
Json normalize_json_schema(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(normalize_json_schema(element));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Json& member = it.value();
    // Only a list made up of strings is sorted. A schema property that happens to be called
    // "required" is an object and takes the recursive path.
    const bool sortable = it.key() == "required" && member.is_array() && !member.empty() &&
                          std::all_of(member.begin(), member.end(), [](const Json& v) { return v.is_string(); });
    if (sortable) {
      std::vector<std::string> names = member.get<std::vector<std::string>>();
      std::stable_sort(names.begin(), names.end());
      out[it.key()] = names;
    } else {
      out[it.key()] = normalize_json_schema(member);
    }
  }
  return out;
}

namespace {

void canonicalize_tool_list(Json& list) {
  if (!list.is_array() || list.empty()) return;
  // Indices are sorted instead of the tools, because the comparison needs each tool's original
  // position.
  std::vector<std::size_t> order(list.size());
  std::iota(order.begin(), order.end(), 0);
  if (list.size() > 1) {
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return compare_tools_by_name(a, list[a], b, list[b]);
    });
  }
  Json sorted = Json::array();
  for (std::size_t index : order) {
    // Each index occurs once, so moving an element out cannot empty one that is needed later. A
    // single tool skips the sort but is still normalised here.
    sorted.push_back(list[index].is_object() ? normalize_json_schema(list[index]) : std::move(list[index]));
  }
  list = std::move(sorted);
}

}  // namespace

void canonicalize_tools(Json& body) {
  if (!body.is_object()) return;
  for (const char* member : {"tools", "functions"}) {
    auto it = body.find(member);
    if (it != body.end()) canonicalize_tool_list(*it);
  }
}

// Covers the places a schema can sit: directly in the tool as "parameters" or "input_schema", or
// inside "function". A tool that holds a "tools" array of its own is handled by recursion.
void normalize_tool_schemas(Json& tools) {
  if (!tools.is_array()) return;
  for (auto& tool : tools) {
    if (!tool.is_object()) continue;
    for (const char* key : {"parameters", "input_schema"}) {
      if (auto it = tool.find(key); it != tool.end()) convert_tool_schema(*it);
    }
    if (auto function = tool.find("function"); function != tool.end() && function->is_object()) {
      if (auto params = function->find("parameters"); params != function->end()) convert_tool_schema(*params);
    }
    if (auto nested = tool.find("tools"); nested != tool.end() && nested->is_array()) normalize_tool_schemas(*nested);
  }
}

// The lines become one user message at the end of the input, so everything before it stays
// unchanged. Input "hi" with lines "a" and "b" becomes two user messages: "hi", then the heading
// with "a" and "b" below it.
void append_responses_volatile_tail(Json& body, const std::vector<std::string>& lines) {
  if (lines.empty() || !body.is_object()) return;
  std::string text = "[动态上下文]\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\n";
    text += lines[i];
  }
  Json tail = {{"role", "user"}, {"content", std::move(text)}};
  auto input = body.find("input");
  if (input == body.end()) {
    body["input"] = nullptr;  // no input to carry the tail: the lines are dropped
  } else if (input->is_array()) {
    input->push_back(std::move(tail));
  } else if (input->is_string()) {
    // The string is copied into its own message before the assignment replaces it with the array.
    Json user = {{"role", "user"}, {"content", *input}};
    *input = Json::array({std::move(user), std::move(tail)});
  }
}

// Other stream options are kept, and a "stream_options" that is no object is left alone.
void request_stream_usage(Json& body) {
  if (!body.is_object()) return;
  auto options = body.find("stream_options");
  if (options == body.end()) {
    body["stream_options"] = {{"include_usage", true}};
  } else if (options->is_object()) {
    (*options)["include_usage"] = true;
  }
}

// Leftover resolved values also count: after the source changes from "api", wire_scoring_api must
// still run once to clear them.
bool needs_scoring_wiring(const LlmCfg& llm) {
  return llm.source == "api" || !llm.resolved_api_base.empty() || !llm.resolved_api_key.empty();
}

void wire_scoring_api(CompressionCfg& compression, const std::optional<ProviderCfg>& provider,
                      const UpstreamCfg& upstream) {
  LlmCfg& llm = compression.llm;
  // Cleared before the source is tested, so the early return leaves no old address or key behind.
  llm.resolved_api_base.clear();
  llm.resolved_api_key.clear();
  if (llm.source != "api") return;
  if (provider) {
    llm.resolved_api_base = provider->base_url;
    llm.resolved_api_key = provider->api_key;
    // A configured model wins; only a blank one is replaced, by the provider's first model.
    if (trim(llm.api_model).empty() && !provider->models.empty()) llm.api_model = provider->models.front();
  } else {
    // Address and key are taken from the same source in both branches, so a key is not paired with
    // another source's address.
    llm.resolved_api_base = upstream.base_url;
    llm.resolved_api_key = upstream.api_key;
  }
}

}  // namespace tolvane
