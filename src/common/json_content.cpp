/*
 * Reads text and names out of loosely typed JSON and flattens schema unions in place. Lookups
 * check the type first, so a missing or wrongly typed member leads to null, an empty result or the
 * next fallback. Returned pointers and views point into the caller's JSON and are valid only while
 * that value stays alive and unchanged.
 */
#include "common/json_content.hpp"

#include <map>

#include "common/json_writer.hpp"

namespace tolvane {

namespace {

const std::string* text_of_text_part(const Json& part) {
  if (!part.is_object()) return nullptr;
  auto type = part.find("type");
  if (type == part.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") {
    return nullptr;
  }
  return string_member(part, "text");
}

}  // namespace

const std::string* string_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string join_text_parts(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_object()) {
    // A lone object needs no "type" of "text", unlike the parts of an array.
    const std::string* text = string_member(content, "text");
    return text ? *text : std::string();
  }
  std::string joined;
  if (!content.is_array()) return joined;
  // A flag instead of a test for empty output, so that an empty first part still counts: "" and
  // "b" give "\nb".
  bool first = true;
  for (const auto& part : content) {
    const std::string* text = text_of_text_part(part);
    if (!text) continue;
    if (!first) joined.push_back('\n');
    joined += *text;
    first = false;
  }
  return joined;
}

std::string_view tool_function_name(const Json& tool) {
  if (!tool.is_object()) return {};
  auto function = tool.find("function");
  if (function != tool.end() && function->is_object()) {
    if (const std::string* name = string_member(*function, "name")) return *name;
  }
  if (const std::string* name = string_member(tool, "name")) return *name;
  return {};
}

void convert_tool_schema(Json& schema) {
  if (!schema.is_object()) return;
  const char* union_key = nullptr;
  // Only the first of these keys that holds an array is flattened; any other union stays in the
  // schema.
  for (const char* key : {"oneOf", "anyOf", "allOf"}) {
    auto it = schema.find(key);
    if (it != schema.end() && it->is_array()) {
      union_key = key;
      break;
    }
  }
  if (!union_key) return;
  Json variants = std::move(schema[union_key]);
  schema.erase(union_key);

  bool usable = !variants.empty();
  for (const auto& variant : variants) usable = usable && variant.is_object();
  // An empty union, or one with a variant that is not an object, is not merged: it is dropped and
  // only a missing "type" is filled in.
  if (!usable) {
    if (!schema.contains("type")) schema["type"] = "object";
    return;
  }

  Json properties = Json::object();
  std::map<std::string, std::size_t> required_count;
  Json description;
  bool has_description = false;
  for (const auto& variant : variants) {
    auto props = variant.find("properties");
    if (props != variant.end() && props->is_object()) {
      for (auto it = props->begin(); it != props->end(); ++it) {
        if (!properties.contains(it.key())) properties[it.key()] = it.value();
      }
    }
    auto required = variant.find("required");
    if (required != variant.end() && required->is_array()) {
      for (const auto& name : *required) {
        if (name.is_string()) ++required_count[name.get<std::string>()];
      }
    }
    auto desc = variant.find("description");
    if (!has_description && desc != variant.end()) {
      description = *desc;
      has_description = true;
    }
  }

  Json merged = {{"type", "object"}};
  if (!properties.empty()) merged["properties"] = std::move(properties);
  Json required = Json::array();
  for (const auto& [name, count] : required_count) {
    // Of two variants requiring [a, b] and [a], a is counted twice and kept, b once and left out.
    // The map yields the names in sorted order.
    if (count == variants.size()) required.push_back(name);
  }
  if (!required.empty()) merged["required"] = std::move(required);
  if (has_description) merged["description"] = std::move(description);
  for (auto it = merged.begin(); it != merged.end(); ++it) {
    if (!schema.contains(it.key())) schema[it.key()] = std::move(it.value());
  }
}

}  // namespace tolvane
