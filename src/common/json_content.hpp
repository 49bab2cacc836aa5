#pragma once
// Small operations on message content and tool definitions shared by the pipeline and
// cache shaping. All take generic JSON values and never fail.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"

namespace tolvane {

// The member `key` of an object when it is a string; null for anything else.
const std::string* string_member(const Json& object, const char* key);

// The text of a content value: a string as is; the "text" of every text part of an array
// joined with "\n"; an object's "text"; anything else "".
std::string join_text_parts(const Json& content);

// The name of a tool definition in either protocol's form: "function"."name", else "name",
// else "". Borrowed from the definition.
std::string_view tool_function_name(const Json& tool);

// Flattens the first "oneOf"/"anyOf"/"allOf" union of an object schema into one object
// schema (first definition of a property wins, "required" keeps what every variant needs).
void convert_tool_schema(Json& schema);

}  // namespace tolvane
