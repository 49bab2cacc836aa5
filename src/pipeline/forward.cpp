// The try-list walk of forwarding: for each model, style and attempt: wait, send, classify;
// then deliver the answer that ends the walk, or fail with the last failure text.
#include "pipeline/forward.hpp"

#include <chrono>

#include "common/json_error.hpp"
#include "common/sha256.hpp"
#include "config/service_log.hpp"
#include "net/http_client.hpp"
#include "net/upstream_headers.hpp"
#include "net/upstream_url.hpp"
#include "pipeline/anthropic_to_chat.hpp"
#include "pipeline/body_rewrites.hpp"
#include "pipeline/forward_plan.hpp"
#include "pipeline/prepare.hpp"
#include "pipeline/protocol.hpp"
#include "pipeline/request_settings.hpp"
#include "pipeline/request_stats_guard.hpp"
#include "pipeline/routing.hpp"
#include "pipeline/stream_back.hpp"
#include "pipeline/wait_clock.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kFallbackHeader = "x-vesk-fallback";

std::string format_status_error(std::uint16_t status) { return "HTTP " + std::to_string(status); }

// What the walk fixes once, before the first try.
struct WalkSettings {
  std::shared_ptr<const WaitClock> clock;
  std::vector<std::string> try_list;
  AttemptPolicy policy;
  std::uint64_t retry_delay_ms = 0;
  std::uint64_t attempt_count = 1;
};

// Everything one request carries through the walk.
struct ForwardContext {
  AppStateHandle state;
  HeaderList headers;
  std::string inbound;
  std::string model;
  RequestSettings request;
  RouteTarget first_route;
  bool stream = false;
  PreparedBody prepared;
  std::string prepared_bytes;
  WalkSettings settings;
  std::string last_failure = "上游请求失败";
};

// Position of one try in the walk.
struct TryPosition {
  std::size_t model_index = 0;
  const std::string* model = nullptr;
  const RouteTarget* route = nullptr;
  const std::vector<std::string>* styles = nullptr;
  std::size_t style_index = 0;
  std::uint64_t attempt_index = 0;
  Json* model_body = nullptr;
  // The current style was reached because the one before said it does not serve that
  // protocol; only such a switch is remembered.
  bool switched_by_refusal = false;

  const std::string& style() const { return (*styles)[style_index]; }
};

WalkSettings walk_settings(const AppState& state, const RequestSettings& request,
                           const std::string& model) {
  WalkSettings s;
  s.clock = state.wait_clock;
  const FallbackCfg& fallback = *request.fallback;
  s.try_list = build_try_list(model, fallback);
  s.policy = AttemptPolicy::from(fallback);
  s.retry_delay_ms = fallback.retry_delay_ms;
  s.attempt_count = attempt_count_for(fallback);
  return s;
}

// The bytes of one style: the model body's own bytes for the client's style (not copied),
// else the body converted for a chat upstream or written again, kept in `converted`.
const std::string& style_body_bytes(const ForwardContext& ctx, const std::string& style,
                                    const Json& model_body, const std::string& model_bytes,
                                    std::string& converted) {
  if (style == ctx.inbound) return model_bytes;
  if (needs_anthropic_to_chat(ctx.inbound, style)) {
    Json chat = anthropic_to_chat_request(model_body);
    // Chat upstreams send no usage in a stream unless asked, and the converted answer and the
    // statistics would show zero tokens; so the converted stream always asks for it.
    if (ctx.stream) request_stream_usage(chat);
    converted = write_json_in_order(chat);
  } else {
    converted = write_json_in_order(model_body);
  }
  return converted;
}

const AnthropicCfg& anthropic_settings(const PreparedBody& prepared) {
  static const AnthropicCfg kDefaults;
  return prepared.anthropic ? *prepared.anthropic : kDefaults;
}

UpstreamRequest build_upstream_request(const ForwardContext& ctx, const TryPosition& at,
                                       std::string body_bytes) {
  UpstreamRequest request;
  request.method = "POST";
  request.url = join_url(at.route->base_url, style_path(at.style()));
  request.add_header("content-type", "application/json");
  request.add_header("accept", "application/json, text/event-stream");
  // upstream.timeout bounds waiting (for the head, and silence between pieces), never a
  // body that keeps flowing.
  request.idle_timeout = ctx.request.timeout;
  request.body = std::move(body_bytes);
  copy_client_headers(request, ctx.headers);
  set_upstream_auth_headers(request, ctx.headers, at.route->api_key, at.style(),
                            anthropic_settings(ctx.prepared), ctx.prepared.ttl);
  return request;
}

AttemptPosition attempt_position(const ForwardContext& ctx, const TryPosition& at) {
  AttemptPosition position;
  position.model_index = at.model_index;
  position.model_count = ctx.settings.try_list.size();
  position.style_index = at.style_index;
  position.style_count = at.styles->size();
  position.attempt_index = at.attempt_index;
  position.attempt_count = ctx.settings.attempt_count;
  return position;
}

std::string next_target(const ForwardContext& ctx, const TryPosition& at) {
  return next_attempt_target(ctx.settings.attempt_count, ctx.settings.try_list, at.model_index,
                             at.attempt_index, *at.model);
}

std::string attempt_text(const ForwardContext& ctx, const TryPosition& at) {
  return std::to_string(at.attempt_index + 1) + "/" + std::to_string(ctx.settings.attempt_count);
}

// The answer that ends the walk, with the protocol memory, the statistics guard and the
// fallback marks. Nothing reads the prepared body, summary or plan after it: the guard takes
// them over instead of copying a large request.
asio::awaitable<ClientResponse> deliver(ForwardContext& ctx, const TryPosition& at,
                                        UpstreamResponse answer) {
  const std::uint16_t status = answer.status();
  if (status < 400 && at.style() != ctx.inbound && at.switched_by_refusal) {
    ctx.state->protocol_memory.remember(protocol_memory_key(*at.route, ctx.inbound), at.style());
  }
  RequestStatsGuard guard(std::move(ctx.prepared.summary), std::move(ctx.prepared.plan),
                          *at.model, at.route->provider, std::move(*at.model_body), ctx.inbound);
  ClientResponse response = co_await build_client_response(
      std::move(answer), std::move(guard), ctx.state, ctx.inbound, at.style(), ctx.stream,
      ctx.request.read_upstream_usage);
  if (at.model_index == 0) co_return response;

  if (is_valid_header_value(*at.model)) {
    response.answer.set_header(std::string(kFallbackHeader), *at.model);
  }
  if (status >= 400) {
    record_fallback_event(*ctx.state,
                          make_fallback_fail_event(*at.model, at.attempt_index + 1, status,
                                                   format_status_error(status), std::nullopt, ""));
  } else {
    record_fallback_event(*ctx.state,
                          make_fallback_ok_event(*at.model, status, at.route->provider));
  }
  co_return response;
}

// The verdict on one attempt and, when it ends the walk, the response.
struct AttemptResult {
  AttemptVerdict verdict = AttemptVerdict::fail;
  ClientResponse response;
  bool refused_protocol = false;  // a status saying the style is not served there
  std::string failure;            // "HTTP {}" or the network error, for the fall-through log
};

// A network failure: the walk's end, or the log line and event of moving on.
AttemptResult network_failure(ForwardContext& ctx, const TryPosition& at, AttemptVerdict verdict,
                              const std::string& error) {
  AttemptResult result;
  result.verdict = verdict;
  result.failure = error;
  if (verdict == AttemptVerdict::fail) {
    log_warning("上游请求失败: " + error);
    if (attempt_position(ctx, at).last_try() && at.model_index > 0) {
      record_fallback_event(*ctx.state, make_fallback_fail_event(*at.model, at.attempt_index + 1,
                                                                 0, error, std::nullopt, ""));
    }
    result.response = ClientResponse(respond_bad_gateway("上游请求失败: " + error));
    return result;
  }
  const std::string next = next_target(ctx, at);
  log_warning("上游请求失败（模型 " + *at.model + "，第 " + attempt_text(ctx, at) + " 次）: " +
              error + "，继续尝试 " + next);
  record_fallback_event(*ctx.state, make_fallback_fail_event(*at.model, at.attempt_index + 1, 0,
                                                             error, std::nullopt, next));
  ctx.last_failure = "上游请求失败（模型 " + *at.model + "）: " + error;
  return result;
}

// A retried status: the log line and event of moving on.
void retried_status(ForwardContext& ctx, const TryPosition& at, std::uint16_t status,
                    const std::string& excerpt) {
  const std::string next = next_target(ctx, at);
  log_warning("上游 HTTP " + std::to_string(status) + "（模型 " + *at.model + "，第 " +
              attempt_text(ctx, at) + " 次），继续尝试 " + next +
              (excerpt.empty() ? "" : "：" + excerpt));
  record_fallback_event(*ctx.state,
                        make_fallback_fail_event(*at.model, at.attempt_index + 1, status,
                                                 format_status_error(status), excerpt, next));
  ctx.last_failure = "上游持续失败（模型 " + *at.model + "，HTTP " + std::to_string(status) + "）";
}

// One attempt: send, classify, then read, log and record what the verdict asks for.
asio::awaitable<AttemptResult> run_attempt(ForwardContext& ctx, const TryPosition& at,
                                           const std::string& body_bytes) {
  auto sent = co_await ctx.request.client->send(build_upstream_request(ctx, at, body_bytes));
  AttemptOutcome outcome;
  outcome.answered = sent.ok();
  if (sent.ok()) outcome.status = sent.value().status();
  const AttemptVerdict verdict =
      classify_attempt(outcome, attempt_position(ctx, at), ctx.settings.policy);

  if (!sent.ok()) co_return network_failure(ctx, at, verdict, sent.error_message());

  UpstreamResponse& answer = sent.value();
  AttemptResult result;
  result.verdict = verdict;
  result.failure = format_status_error(outcome.status);
  if (verdict == AttemptVerdict::deliver) {
    // Awaited into a named value: GCC 12 mishandles co_await inside a braced initialiser.
    result.response = co_await deliver(ctx, at, std::move(answer));
    co_return result;
  }
  // A switch of protocol is the only move on a status that names no failure of the model.
  if (verdict == AttemptVerdict::next_style && is_protocol_miss_status(outcome.status)) {
    const std::string& next_style = (*at.styles)[at.style_index + 1];
    log_info("上游 `" + at.route->provider + "` 无协议 " + at.style() + " 端点（HTTP " +
             std::to_string(outcome.status) + "），改用 " + next_style + " 重试");
    result.refused_protocol = true;
    (void)co_await answer.read_all();
    co_return result;
  }
  auto body = co_await answer.read_all();
  retried_status(ctx, at, outcome.status, answer_excerpt(body.ok() ? std::string_view(*body) : ""));
  co_return result;
}

// An overload, a server error or a network failure on one style: this request tries the
// next style, but the provider's protocol memory stays as it was.
void log_fall_through(const TryPosition& at, const std::string& failure) {
  log_info("上游 `" + at.route->provider + "` 协议 " + at.style() + " 重试用尽（" + failure +
           "），本次请求改用 " + (*at.styles)[at.style_index + 1] + "，不记入协议记忆");
}

// The styles and attempts of one model; a response when the walk ended on it.
asio::awaitable<std::optional<ClientResponse>> try_model(ForwardContext& ctx, TryPosition at) {
  const std::string& model = *at.model;
  RouteTarget route = at.model_index == 0 ? ctx.first_route
                                          : resolve_model_route(ctx.request.routes, model, ctx.inbound);
  at.route = &route;

  std::optional<PreparedForRoute> renamed = prepared_for_route(ctx.prepared, route.upstream_model);
  at.model_body = renamed ? &renamed->body : &ctx.prepared.body;
  const std::string& model_bytes = renamed ? renamed->bytes : ctx.prepared_bytes;

  std::string provider_protocol;
  if (const ProviderCfg* provider =
          find_provider_record(ctx.request.routes.providers->list, route.provider)) {
    provider_protocol = provider->protocol;
  }
  const std::vector<std::string> styles = styles_for_route(
      ctx.inbound, ctx.state->protocol_memory.lookup(protocol_memory_key(route, ctx.inbound)),
      provider_protocol);
  at.styles = &styles;

  std::string converted;
  const std::string* body_bytes =
      &style_body_bytes(ctx, at.style(), *at.model_body, model_bytes, converted);
  for (;;) {
    if (at.attempt_index > 0 && ctx.settings.retry_delay_ms > 0) {
      co_await ctx.settings.clock->sleep(std::chrono::milliseconds(ctx.settings.retry_delay_ms));
    }
    AttemptResult result = co_await run_attempt(ctx, at, *body_bytes);
    switch (result.verdict) {
      case AttemptVerdict::deliver:
      case AttemptVerdict::fail:
        co_return std::move(result.response);
      case AttemptVerdict::retry:
        ++at.attempt_index;
        break;
      case AttemptVerdict::next_style:
        if (!result.refused_protocol) log_fall_through(at, result.failure);
        at.switched_by_refusal = result.refused_protocol;
        ++at.style_index;
        at.attempt_index = 0;
        body_bytes = &style_body_bytes(ctx, at.style(), *at.model_body, model_bytes, converted);
        break;
      case AttemptVerdict::next_model:
        co_return std::nullopt;
    }
  }
}

}  // namespace

asio::awaitable<ClientResponse> forward_model_request(AppStateHandle state, HeaderList headers,
                                                      std::string body_bytes,
                                                      std::string inbound) {
  auto parsed = parse_json(body_bytes);
  if (!parsed.ok()) co_return ClientResponse(respond_invalid_request_body());
  Json body = std::move(parsed.value());

  ForwardContext ctx;
  ctx.state = state;
  ctx.headers = std::move(headers);
  ctx.inbound = std::move(inbound);
  ctx.request = read_request_settings(*state);
  const RouteSettings& routes = ctx.request.routes;
  ctx.model = settle_model_name(body, default_model_name(routes),
                                [&routes] { return list_model_names(routes); });
  ctx.first_route = resolve_request_route(state->route_memory, routes, ctx.model, ctx.inbound,
                                          route_key_for(body, ctx.model));
  ctx.stream = effective_stream_flag(body, ctx.request.stream_mode);
  use_model_engine(*state, ctx.request, ctx.model);

  PrepareInputs inputs;
  inputs.inbound = ctx.inbound;
  inputs.upstream_identity =
      sha256_hex_recent(ctx.first_route.base_url + "|" + ctx.first_route.api_key);
  inputs.provider_name = ctx.first_route.provider;
  inputs.model = ctx.model;
  inputs.upstream_model = ctx.first_route.upstream_model;
  inputs.base_url = ctx.first_route.base_url;
  inputs.stream = ctx.stream;
  ctx.prepared =
      co_await prepare_upstream_body(state, ctx.request, std::move(body), std::move(inputs));
  body = Json();  // the prepared body carries on from here

  ctx.settings = walk_settings(*state, ctx.request, ctx.model);
  // The JSON writer never fails (invalid UTF-8 is replaced), so serialisation cannot refuse.
  // The body keeps the client's member order.
  ctx.prepared_bytes = write_json_in_order(ctx.prepared.body);

  for (std::size_t index = 0; index < ctx.settings.try_list.size(); ++index) {
    TryPosition at;
    at.model_index = index;
    at.model = &ctx.settings.try_list[index];
    std::optional<ClientResponse> response = co_await try_model(ctx, at);
    if (response) co_return std::move(*response);
  }
  co_return ClientResponse(respond_bad_gateway(ctx.last_failure));
}

}  // namespace tolvane
