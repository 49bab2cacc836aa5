/*
 * Applies the body rewrites in a fixed order and gathers their results in one PreparedBody.
 * General steps come first, then one of three roads chosen by the inbound protocol, then late
 * extraction, the model rename and the tool schemas. The roads fill the cache plan, which the
 * later steps read for the ttl and for whether extraction still has work. For chat and Anthropic
 * bodies extraction runs either before the road or after it, depending on whether the cache layer
 * is active.
 */
#include "pipeline/prepare.hpp"

#include "cache/shaping.hpp"
#include "compress/scoring_requests.hpp"
#include "common/unicode.hpp"
#include "pipeline/body_rewrites.hpp"
#include "pipeline/cache_breakpoints.hpp"
#include "pipeline/extraction_steps.hpp"
#include "pipeline/routing.hpp"

namespace tolvane {

namespace {

// Both switches must be on; the inner one has no effect while compression as a whole is off.
bool extraction_enabled(const CompressionCfg& compression) { return compression.enabled && compression.llm.enabled; }

// Shapes the body when the layer is active and shaping takes it (the plan of a shaping that
// ran is kept whatever it says); otherwise compresses its messages by rules.
void shape_or_compress(const CacheLayer& layer, const Compressor& compressor, Json& body,
                       const std::string& name_space, const std::vector<std::string>& tail_lines,
                       PreparedBody& out) {
  if (layer.active) {
    // The shaping takes the body over and hands it back in the plan, shaped or as it came.
    out.plan = shape_prompt_cache(layer, std::move(body), name_space, tail_lines);
    // Has to happen before the check below: the body was moved into the shaping, and the
    // compression further down works on it when shaping declined.
    body = std::move(out.plan.prepared_body);
    out.plan.prepared_body = Json();  // the plan travels on without its body
    if (out.plan.cache_enabled) {
      out.summary = out.plan.compression;
      return;
    }
  }
  // Reached with an inactive layer or after a shaping that left caching off.
  auto [compressed, summary] = compress_request_messages(body, compressor);
  body = std::move(compressed);
  out.summary = std::move(summary);
}

// The lines taken out of "system" go to the shaping as tail lines, so stripping must come first.
// Breakpoints are set last, on the messages as shaping or compression left them.
void anthropic_road(const RequestSettings& s, Json& body, const PrepareInputs& in, PreparedBody& out) {
  StrippedField stripped = strip_volatile_field(*s.cache_layer, std::move(body), "system");
  body = std::move(stripped.body);
  shape_or_compress(*s.cache_layer, *s.compressor, body, in.upstream_identity, stripped.lines, out);
  if (s.anthropic->cache_control) out.plan.breakpoints_injected = apply_cache_breakpoints(body, *s.anthropic, out.plan.ttl.value_or(s.write_ttl));
  // shape_or_compress may assign the whole plan, so a count added before it would be lost. Adding
  // keeps what the plan already counted.
  out.plan.volatile_lines_removed += stripped.removed;
}

void chat_road(const RequestSettings& s, Json& body, const PrepareInputs& in, PreparedBody& out) {
  const CacheLayer& layer = *s.cache_layer;
  shape_or_compress(layer, *s.compressor, body, in.upstream_identity, {}, out);
  // Follows the shaping because the key uses the plan's conversation id.
  if (layer.active) {
    apply_chat_prompt_cache_key(
        body, {layer.prompt_key_hint, out.plan.conversation_id, in.base_url, in.provider_name});
  }
  if (in.stream && layer.settings.stream_include_usage) request_stream_usage(body);
}

}  // namespace

boost::asio::awaitable<PreparedBody> prepare_upstream_body(AppStateHandle state, Json body,
                                                          PrepareInputs in) {
  RequestSettings settings = read_request_settings(*state);
  // Reads `in.model`, so it must precede the move of `in` below.
  use_model_engine(*state, settings, in.model);
  // Awaited here because the other overload holds the settings by reference, and they live in this
  // coroutine's frame.
  co_return co_await prepare_upstream_body(std::move(state), settings, std::move(body),
                                           std::move(in));
}

boost::asio::awaitable<PreparedBody> prepare_upstream_body(AppStateHandle state,
                                                          const RequestSettings& s, Json body,
                                                          PrepareInputs in) {
  const Config& config = *s.routes.config;
  // Wiring the scoring API fills run-time fields, in the request's own copy; settings that
  // need no wiring (the usual case) are used as they are.
  std::optional<CompressionCfg> wired;
  if (needs_scoring_wiring(s.compression->llm)) {
    wired.emplace(*s.compression);
    std::optional<ProviderCfg> scoring_provider;
    // The provider is looked up only for the API form; otherwise the wiring gets none. Blanks
    // around the configured name are ignored.
    if (uses_api_form(wired->llm)) {
      scoring_provider =
          find_provider_by_name(s.routes, std::string(trim(wired->llm.api_provider)));
    }
    wire_scoring_api(*wired, scoring_provider, config.upstream);
  }
  // Refers to the wired copy or to the shared settings; both last until this coroutine ends,
  // across its suspensions.
  const CompressionCfg& compression = wired ? *wired : *s.compression;

  PreparedBody out;
  out.anthropic = s.anthropic;
  Json working = std::move(body);
  set_stream_flag(working, in.stream);
  if (config.cache.canonical_tools) canonicalize_tools(working);

  const bool is_responses = in.inbound == "responses";
  const bool is_anthropic = in.inbound == "anthropic";
  const bool extract = extraction_enabled(compression);
  ExtractionContext extraction{state, compression, s.client};

  // Kept apart from out.summary because the road below assigns that field; the two are merged
  // afterwards.
  CompressionSummary early;
  if (!is_responses && extract && !s.cache_layer->active) early = co_await extract_early(extraction, working);

  if (is_anthropic) {
    anthropic_road(s, working, in, out);
  } else if (is_responses) {
    // A Responses body holds its system text in "instructions". The stripped lines are appended at
    // the tail, and this road uses neither shape_or_compress nor breakpoints.
    StrippedField stripped = strip_volatile_field(*s.cache_layer, std::move(working), "instructions");
    working = std::move(stripped.body);
    append_responses_volatile_tail(working, stripped.lines);
    if (config.cache.responses.prompt_cache_key) {
      out.plan.responses_key = apply_responses_prompt_cache_key(working, in.upstream_identity);
    }
    if (extract) out.summary = co_await extract_responses_input(extraction, working);
  } else {
    chat_road(s, working, in, out);
  }

  // Must follow the road, which may replace the plan and with it the ttl.
  out.ttl = out.plan.ttl.value_or(s.write_ttl);
  merge_early_extraction(out.summary, early);
  // Runs only when the plan counts something beyond what was reused: a total of 12 with 9 reused
  // qualifies, 9 with 9 does not.
  if (!is_responses && extract && s.cache_layer->active && out.plan.cache_enabled &&
      out.plan.total > out.plan.reused) {
    co_await extract_late(extraction, *s.cache_layer, working, out);
  }
  // Last, so that shaping and keys see the client's model name and tool schemas.
  out.model = in.upstream_model.empty() ? in.model : in.upstream_model;
  if (!in.upstream_model.empty() && in.upstream_model != in.model) {
    set_body_model(working, in.upstream_model);
  }
  if (working.is_object()) {
    // A missing "tools" or one that is not an array is left as it came.
    auto tools = working.find("tools");
    if (tools != working.end() && tools->is_array()) normalize_tool_schemas(*tools);
  }
  out.body = std::move(working);
  co_return out;
}

// Compares with the name the prepared body already carries, not with the client's. If that is "a",
// a route wanting "a" or naming nothing gets no copy, and one wanting "b" gets a renamed one.
std::optional<PreparedForRoute> prepared_for_route(const PreparedBody& prepared,
                                                   const std::string& upstream_model) {
  if (upstream_model.empty() || upstream_model == prepared.model) return std::nullopt;
  // Copies the body so that `prepared` stays usable for other routes. The bytes are written after
  // the rename, so they match the copy.
  PreparedForRoute out{prepared.body, ""};
  set_body_model(out.body, upstream_model);
  out.bytes = write_json_in_order(out.body);
  return out;
}

}  // namespace tolvane
