#pragma once
// The pure rewrites of body preparation: model name, stream flag, canonical tool order, tool schemas,
// the Responses volatile tail, usage in chat streams and the scoring-API wiring.
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "config/config.hpp"

namespace tolvane {

// Sets "model" of an object body to the name; other values are left alone.
void set_body_model(Json& body, const std::string& name);

// Sets "stream" of an object body to the flag (also when false and when the client sent none).
void set_stream_flag(Json& body, bool stream);

// Whether tool `a` (at position pos_a) goes before tool `b`: names byte-wise, a named tool
// before an unnamed one, ties by position.
bool compare_tools_by_name(std::size_t pos_a, const Json& a, std::size_t pos_b, const Json& b);

// A deep copy in which every "required" list made only of strings is sorted by bytes.
Json normalize_json_schema(const Json& value);

// Sorts "tools" and "functions" of an object body by name and normalises their schemas.
void canonicalize_tools(Json& body);

// Flattens union schemas of every tool definition ("parameters", "input_schema",
// "function"."parameters", nested "tools"), in place.
void normalize_tool_schemas(Json& tools);

// Moves the volatile lines of the Responses "instructions" to a "[动态上下文]" user item at
// the end of "input".
void append_responses_volatile_tail(Json& body, const std::vector<std::string>& lines);

// Asks a chat stream for usage: "stream_options"."include_usage" true.
void request_stream_usage(Json& body);

// Whether wire_scoring_api would change these settings (the API form is chosen, or run-time
// fields are already filled).
bool needs_scoring_wiring(const LlmCfg& llm);
// Fills the scoring API's address and key of the private compression settings copy: from
// the provider named by llm.api_provider, else from the global upstream.
void wire_scoring_api(CompressionCfg& compression, const std::optional<ProviderCfg>& provider,
                      const UpstreamCfg& upstream);

}  // namespace tolvane
