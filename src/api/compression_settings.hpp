#pragma once
// The console's compression card endpoints: GET "/config/compression" answers the view,
// POST "/config/compression" changes the level and the extraction settings live (the shared
// compressor's settings replaced in place, per-model engines dropped, a new local scoring
// model stops the running scoring server), saves the "compression" section and answers the
// fresh view with the save outcome.
#include <optional>
#include <string>

#include "common/http_answer.hpp"
#include "common/json_writer.hpp"

namespace tolvane {

struct AppState;
struct CompressionCfg;

// The members of a change as read from the body. A member is present only when it is a text;
// every text is trimmed, the five choices are lower-cased, and an empty choice is absent.
struct CompressionChange {
  std::optional<std::string> level;
  std::optional<std::string> llm_intensity;
  std::optional<std::string> code_mode;
  std::optional<std::string> tool_args_mode;
  std::optional<std::string> llm_source;
  std::optional<std::string> llm_api_provider;  // empty: clears
  std::optional<std::string> llm_api_model;     // empty: clears
  std::optional<std::string> llm_model_path;    // empty: changes nothing
};

CompressionChange read_compression_change(const Json& body);

// The file name of a local scoring model path without its extension; the whole text when the
// path names no file.
std::string scoring_model_name(const std::string& model_path);

// Applies a checked change to the settings in the order levels, intensity, plain fields, model
// path; true when the model path changed (the scoring server must then stop).
bool apply_compression_change(CompressionCfg& settings, const CompressionChange& change);

HttpAnswer get_compression_settings(const AppState& state);
HttpAnswer set_compression_settings(AppState& state, const Json& body);

}  // namespace tolvane
