/*
 * Builds the HTTP requests for scoring, summaries and warm-up, and turns the answer bodies into a
 * score or a summary. The configured source picks one of two forms, and an answer has to be read
 * with the same form its request was built for. Scores come from the probabilities of digit
 * tokens; the API form can also fall back to a digit in the answer text. An unusable answer
 * becomes an empty optional instead of an error, so callers have one case to handle.
 */
#include "compress/scoring_requests.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/unicode.hpp"
#include "config/config.hpp"
#include "net/upstream_url.hpp"

namespace tolvane {

namespace {

constexpr std::size_t kPromptPartChars = 800;
constexpr std::size_t kSummaryMinChars = 200;
constexpr std::size_t kSummaryInputChars = 2000;

std::optional<std::string> string_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> number_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Turns the NaN of expected_digit_score into "none", which lets the readers go on to their next
// source.
std::optional<float> finite(float score) {
  if (!std::isfinite(score)) return std::nullopt;
  return score;
}

// Position 1 wins whenever its digits carry enough probability; position 0 is tried only after
// both list names at position 1 have failed. A one-token answer has no position 1 and goes
// straight to position 0.
std::optional<float> read_local_score(const Json& answer) {
  auto probabilities = answer.find("completion_probabilities");
  if (probabilities == answer.end() || !probabilities->is_array()) return std::nullopt;
  // The first predicted token may be a blank; the digit then sits at position 1.
  for (std::size_t index : {std::size_t{1}, std::size_t{0}}) {
    if (index >= probabilities->size()) continue;
    const Json& position = (*probabilities)[index];
    if (!position.is_object()) continue;
    for (const char* name : {"top_logprobs", "probs"}) {
      auto list = position.find(name);
      if (list == position.end() || !list->is_array()) continue;
      if (auto score = finite(expected_digit_score(*list))) return score;
    }
  }
  return std::nullopt;
}

// Prefers the token candidates, which give a fractional score. Without usable ones it takes the
// first digit of the message text, so "Score: 7" gives 7.
std::optional<float> read_api_score(const Json& answer) {
  const Json::json_pointer top("/choices/0/logprobs/content/0/top_logprobs");
  if (answer.contains(top) && answer.at(top).is_array()) {
    if (auto score = finite(expected_digit_score(answer.at(top)))) return score;
  }
  const Json::json_pointer content("/choices/0/message/content");
  if (!answer.contains(content) || !answer.at(content).is_string()) return std::nullopt;
  // Comparing bytes is enough in UTF-8: the bytes of a multi-byte character are all 0x80 or above
  // and cannot look like a digit.
  for (char c : answer.at(content).get_ref<const std::string&>()) {
    if (c >= '0' && c <= '9') return static_cast<float>(c - '0');
  }
  return std::nullopt;
}

UpstreamRequest json_post(std::string url, const Json& body, std::chrono::milliseconds timeout) {
  UpstreamRequest request;
  request.url = std::move(url);
  request.body = write_json(body);
  request.timeout = timeout;
  request.add_header("Content-Type", "application/json");
  return request;
}

// A blank key sends no Authorization header at all, rather than an empty bearer token.
void add_bearer(UpstreamRequest& request, const LlmCfg& cfg) {
  const std::string_view key = trim(cfg.resolved_api_key);
  if (!key.empty()) request.add_header("Authorization", "Bearer " + std::string(key));
}

std::chrono::milliseconds at_least(std::uint64_t ms, std::uint64_t floor) {
  return std::chrono::milliseconds(std::max<std::uint64_t>(ms, floor));
}

}  // namespace

// Averages the digits weighted by probability and divides by the digits' own mass, so other tokens
// do not pull the score down. With "7" at 0.6, "8" at 0.2 and "the" at 0.2, the mass is 0.8, the
// weighted sum 5.8 and the score 7.25. Tokens are trimmed first, so " 7" and "7" both add to digit
// 7, while "10" is skipped.
float expected_digit_score(const Json& candidates) {
  double mass = 0.0;
  double weighted = 0.0;
  if (candidates.is_array()) {
    for (const Json& candidate : candidates) {
      if (!candidate.is_object()) continue;
      auto token = string_member(candidate, "token");
      if (!token) token = string_member(candidate, "tok_str");
      if (!token) continue;
      const std::string_view digit = trim(*token);
      if (digit.size() != 1 || digit[0] < '0' || digit[0] > '9') continue;
      double p = 0.0;
      if (auto logprob = number_member(candidate, "logprob")) {
        p = std::exp(*logprob);
      } else if (auto prob = number_member(candidate, "prob")) {
        p = *prob;
      }
      if (!std::isfinite(p) || p <= 0.0) continue;
      mass += p;
      weighted += (digit[0] - '0') * p;
    }
  }
  // This also covers a mass of zero, so the division below cannot divide by zero.
  if (mass < 0.05) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(weighted / mass);
}

// The task stands before the chunk, so the prompts of one task share a long prefix that
// `cache_prompt` can reuse. The closing label leaves the digit as the natural next token.
std::string scoring_prompt(std::string_view task, std::string_view chunk) {
  std::string prompt =
      "你是代码代理的上下文筛选器。判断片段对完成当前任务的相关性，只输出一个 0-9 的数字（9=必需，0=无关）。\n\n当前任务：";
  prompt += truncate_chars(task, kPromptPartChars);
  prompt += "\n\n片段：\n";
  prompt += truncate_chars(chunk, kPromptPartChars);
  prompt += "\n\n相关性：";
  return prompt;
}

std::string scoring_model_name(const LlmCfg& cfg) {
  std::string_view name = trim(cfg.api_model);
  if (name.empty()) name = trim(cfg.model);
  return std::string(name);
}

ScoringSource scoring_source(const LlmCfg& cfg) {
  return cfg.source == "api" ? ScoringSource::api : ScoringSource::local;
}

bool uses_api_form(const LlmCfg& cfg) { return scoring_source(cfg) == ScoringSource::api; }

std::optional<UpstreamRequest> chunk_score_request(const LlmCfg& cfg, std::string_view base, std::string_view prompt) {
  // Two predicted tokens leave room for a blank before the digit, which is why read_local_score
  // looks at two positions. `base` is joined as it stands here, so it should carry no trailing
  // slash; the API form goes through join_url.
  if (!uses_api_form(cfg)) {
    Json body = {{"prompt", prompt}, {"n_predict", 2},    {"temperature", 0},
                 {"seed", 1234},     {"n_probs", 14},     {"cache_prompt", true}};
    return json_post(std::string(base) + "/completion", body, at_least(cfg.timeout_ms, 1000));
  }
  const std::string model = scoring_model_name(cfg);
  if (model.empty()) return std::nullopt;
  Json body = {{"model", model},
               {"messages", Json::array({{{"role", "user"}, {"content", prompt}}})},
               {"temperature", 0},
               {"max_tokens", 4},
               {"stream", false},
               {"logprobs", true},
               {"top_logprobs", 10}};
  UpstreamRequest request = json_post(join_url(base, "/v1/chat/completions"), body, at_least(cfg.timeout_ms, 2000));
  add_bearer(request, cfg);
  return request;
}

// `api_form` must match the form of the request. A body that is not a JSON object gives none.
std::optional<float> read_chunk_score(bool api_form, std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return api_form ? read_api_score(*parsed) : read_local_score(*parsed);
}

std::optional<UpstreamRequest> summary_request(const LlmCfg& cfg, std::string_view base, std::string_view omitted) {
  // The minimum counts characters, so 199 give no request and 200 do. Longer text is cut before it
  // enters the prompt.
  if (char_count(omitted) < kSummaryMinChars) return std::nullopt;
  std::string prompt = "把下面被省略的内容压成一句不超过 60 字的摘要，只输出摘要：\n\n";
  prompt += truncate_chars(omitted, kSummaryInputChars);
  const auto timeout = at_least(cfg.timeout_ms, 1000);
  if (uses_api_form(cfg)) {
    Json body = {{"model", scoring_model_name(cfg)},
                 {"messages", Json::array({{{"role", "user"}, {"content", prompt}}})},
                 {"temperature", 0.3},
                 {"max_tokens", 160},
                 {"stream", false}};
    UpstreamRequest request = json_post(join_url(base, "/v1/chat/completions"), body, timeout);
    add_bearer(request, cfg);
    return request;
  }
  Json body = {{"prompt", prompt}, {"n_predict", 96}, {"temperature", 0.3}, {"seed", 1234}, {"cache_prompt", true}};
  return json_post(std::string(base) + "/completion", body, timeout);
}

std::optional<std::string> read_summary(bool api_form, std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json::json_pointer where(api_form ? "/choices/0/message/content" : "/content");
  if (!parsed->contains(where) || !parsed->at(where).is_string()) return std::nullopt;
  const std::string_view summary = trim(parsed->at(where).get_ref<const std::string&>());
  if (summary.empty()) return std::nullopt;
  return std::string(summary);
}

// `limit` is used as given, without the lower bound that the scoring and summary timeouts get.
UpstreamRequest warm_up_request(std::string_view base, std::chrono::milliseconds limit) {
  Json body = {{"prompt", "warmup"}, {"n_predict", 1}, {"temperature", 0}, {"cache_prompt", true}};
  return json_post(std::string(base) + "/completion", body, limit);
}

}  // namespace tolvane
