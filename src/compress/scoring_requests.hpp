#pragma once
// What the scoring model is sent and how its answers are read: the prompt, the bodies of the
// local completion form and of the OpenAI-style form, the digit score from token candidates,
// and the summary request. Pure functions; the network calls are in model_scoring.cpp.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.hpp"
#include "net/upstream_request.hpp"

namespace tolvane {

struct LlmCfg;

// Expected digit over the candidates of one token position; NaN when the digits carry less
// than 0.05 of the probability.
float expected_digit_score(const Json& candidates);

std::string scoring_prompt(std::string_view task, std::string_view chunk);

// The model name of the API form: `api_model` trimmed, else `model` trimmed; empty when both are.
std::string scoring_model_name(const LlmCfg& cfg);

// Where model scores come from: the local scoring server, or a provider's API.
enum class ScoringSource { local, api };
// llm.source compared exactly: "api" is a provider's API, every other text the local server.
ScoringSource scoring_source(const LlmCfg& cfg);
bool uses_api_form(const LlmCfg& cfg);

// One chunk's request to `base`; none for the API form without a model name.
std::optional<UpstreamRequest> chunk_score_request(const LlmCfg& cfg, std::string_view base, std::string_view prompt);
// The score in an answer body of either form; none when it holds no usable signal.
std::optional<float> read_chunk_score(bool api_form, std::string_view body);

// The summary of omitted text: request (none when the omitted text is too short) and reading.
std::optional<UpstreamRequest> summary_request(const LlmCfg& cfg, std::string_view base, std::string_view omitted);
std::optional<std::string> read_summary(bool api_form, std::string_view body);

// The warm-up request of a freshly started local server.
UpstreamRequest warm_up_request(std::string_view base, std::chrono::milliseconds limit);

}  // namespace tolvane
