// The try-list walk of forwarding: for each model, style and attempt: wait, send, classify;
// then deliver the answer that ends the walk, or fail with the last failure text.
#include "pipeline/forward.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_error.hpp"
#include "common/sha256.hpp"
#include "config/service_log.hpp"
#include "net/http_client.hpp"
#include "net/upstream_headers.hpp"
#include "net/upstream_url.hpp"
#include "pipeline/anthropic_to_chat.hpp"
#include "pipeline/body_rewrites.hpp"
#include "pipeline/prepare.hpp"
#include "pipeline/protocol.hpp"
#include "pipeline/request_stats_guard.hpp"
#include "pipeline/routing.hpp"
#include "pipeline/stream_back.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kFallbackHeader = "x-vesk-fallback";

std::string format_status_error(std::uint16_t status) { return "HTTP " + std::to_string(status); }

// What the walk fixes once, before the first try.
struct WalkSettings {
  HttpClientHandle client;
  std::vector<std::string> try_list;
  bool fallback_enabled = false;
  std::uint64_t retry_delay_ms = 0;
  std::uint64_t attempt_count = 1;
  bool network_fallback = false;
  AnthropicCfg anthropic;
  std::string ttl_text;
  std::string body_model;
  std::chrono::seconds timeout{1};
};

// Everything one request carries through the walk.
struct ForwardContext {
  AppStateHandle state;
  HeaderList headers;
  std::string inbound;
  std::string model;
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
  const Json* model_body = nullptr;

  const std::string& style() const { return (*styles)[style_index]; }
};

bool status_in_fallback_list(const AppState& state, std::uint16_t status) {
  const FallbackCfg fallback = state.fallback.get();
  for (std::uint16_t listed : fallback.fallback_on_status) {
    if (listed == status) return true;
  }
  return false;
}

WalkSettings read_walk_settings(AppState& state, const std::string& model,
                                const RouteTarget& first_route, const CachePlan& plan) {
  WalkSettings s;
  s.client = http_client(state);
  const FallbackCfg fallback = state.fallback.get();
  s.try_list = build_try_list(model, fallback);
  s.fallback_enabled = fallback.enabled;
  s.retry_delay_ms = fallback.retry_delay_ms;
  s.attempt_count = attempt_count_for(fallback);
  s.network_fallback = fallback.enabled && fallback.fallback_on_network;
  s.anthropic = anthropic_cache_settings_for_model(state, model);
  s.ttl_text = plan.ttl.empty() ? s.anthropic.ttl : plan.ttl;
  s.body_model = first_route.upstream_model.empty() ? model : first_route.upstream_model;
  s.timeout = std::chrono::seconds(upstream_timeout(state));
  return s;
}

// The bytes of one style: the model body as it is, or converted for a chat upstream.
std::string style_body_bytes(const ForwardContext& ctx, const std::string& style,
                             const Json& model_body, const std::string& model_bytes) {
  if (style == ctx.inbound) return model_bytes;
  if (needs_anthropic_to_chat(ctx.inbound, style)) {
    Json converted = anthropic_to_chat_request(model_body);
    // Chat upstreams send no usage in a stream unless asked, and the converted answer and the
    // statistics would show zero tokens; so the converted stream always asks for it.
    if (ctx.stream) request_stream_usage(converted);
    return write_json(converted);
  }
  return write_json(model_body);
}

UpstreamRequest build_upstream_request(const ForwardContext& ctx, const TryPosition& at,
                                       std::string body_bytes) {
  UpstreamRequest request;
  request.method = "POST";
  request.url = join_url(at.route->base_url, style_path(at.style()));
  request.add_header("content-type", "application/json");
  request.add_header("accept", "application/json, text/event-stream");
  request.timeout = ctx.settings.timeout;
  request.body = std::move(body_bytes);
  copy_client_headers(request, ctx.headers);
  set_upstream_auth_headers(request, ctx.headers, at.route->api_key, at.style(),
                            ctx.settings.anthropic, ctx.settings.ttl_text);
  return request;
}

bool is_last_try(const ForwardContext& ctx, const TryPosition& at) {
  return at.model_index + 1 == ctx.settings.try_list.size() &&
         at.style_index + 1 == at.styles->size() &&
         at.attempt_index + 1 >= ctx.settings.attempt_count;
}

std::string next_target(const ForwardContext& ctx, const TryPosition& at) {
  return next_attempt_target(ctx.settings.attempt_count, ctx.settings.try_list, at.model_index,
                             at.attempt_index, *at.model);
}

std::string attempt_text(const ForwardContext& ctx, const TryPosition& at) {
  return std::to_string(at.attempt_index + 1) + "/" + std::to_string(ctx.settings.attempt_count);
}

// The answer that ends the walk, with the protocol memory, the statistics guard and the
// fallback marks.
asio::awaitable<ClientResponse> deliver(ForwardContext& ctx, const TryPosition& at,
                                        UpstreamResponse answer) {
  const std::uint16_t status = answer.status();
  if (status < 400 && at.style() != ctx.inbound) {
    ctx.state->protocol_memory.remember(protocol_memory_key(*at.route, ctx.inbound), at.style());
  }
  RequestStatsGuard guard(ctx.prepared.summary, ctx.prepared.plan, *at.model, at.route->provider,
                          *at.model_body, ctx.inbound);
  ClientResponse response = co_await build_client_response(
      std::move(answer), std::move(guard), ctx.state, ctx.inbound, at.style(), ctx.stream);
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

enum class Step { next_attempt, next_style, done };

struct AttemptOutcome {
  Step step = Step::next_attempt;
  ClientResponse response;
};

// One attempt: send, then classify the outcome.
asio::awaitable<AttemptOutcome> run_attempt(ForwardContext& ctx, const TryPosition& at,
                                            const std::string& body_bytes) {
  const bool last_try = is_last_try(ctx, at);
  auto sent = co_await ctx.settings.client->send(build_upstream_request(ctx, at, body_bytes));

  if (!sent.ok()) {
    const std::string& error = sent.error_message();
    if (!ctx.settings.network_fallback || last_try) {
      log_warning("上游请求失败: " + error);
      if (last_try && at.model_index > 0) {
        record_fallback_event(*ctx.state, make_fallback_fail_event(*at.model, at.attempt_index + 1,
                                                                   0, error, std::nullopt, ""));
      }
      AttemptOutcome failed;
      failed.step = Step::done;
      failed.response = ClientResponse(respond_bad_gateway("上游请求失败: " + error));
      co_return failed;
    }
    const std::string next = next_target(ctx, at);
    log_warning("上游请求失败（模型 " + *at.model + "，第 " + attempt_text(ctx, at) + " 次）: " +
                error + "，继续尝试 " + next);
    record_fallback_event(*ctx.state, make_fallback_fail_event(*at.model, at.attempt_index + 1, 0,
                                                               error, std::nullopt, next));
    ctx.last_failure = "上游请求失败（模型 " + *at.model + "）: " + error;
    co_return AttemptOutcome{};
  }

  UpstreamResponse& answer = sent.value();
  const std::uint16_t status = answer.status();
  if (is_protocol_miss_status(status) && at.style_index + 1 < at.styles->size()) {
    const std::string& next_style = (*at.styles)[at.style_index + 1];
    log_info("上游 `" + at.route->provider + "` 无协议 " + at.style() + " 端点（HTTP " +
             std::to_string(status) + "），改用 " + next_style + " 重试");
    (void)co_await answer.read_all();
    AttemptOutcome switched;
    switched.step = Step::next_style;
    co_return switched;
  }
  if (ctx.settings.fallback_enabled && !last_try && status_in_fallback_list(*ctx.state, status)) {
    auto body = co_await answer.read_all();
    const std::string excerpt = answer_excerpt(body.ok() ? std::string_view(*body) : "");
    const std::string next = next_target(ctx, at);
    log_warning("上游 HTTP " + std::to_string(status) + "（模型 " + *at.model + "，第 " +
                attempt_text(ctx, at) + " 次），继续尝试 " + next +
                (excerpt.empty() ? "" : "：" + excerpt));
    record_fallback_event(*ctx.state,
                          make_fallback_fail_event(*at.model, at.attempt_index + 1, status,
                                                   format_status_error(status), excerpt, next));
    ctx.last_failure =
        "上游持续失败（模型 " + *at.model + "，HTTP " + std::to_string(status) + "）";
    co_return AttemptOutcome{};
  }
  // Awaited into a named value: GCC 12 mishandles co_await inside a braced initialiser.
  AttemptOutcome delivered;
  delivered.step = Step::done;
  delivered.response = co_await deliver(ctx, at, std::move(answer));
  co_return delivered;
}

asio::awaitable<void> wait_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// The styles and attempts of one model; a response when the walk ended on it.
asio::awaitable<std::optional<ClientResponse>> try_model(ForwardContext& ctx, TryPosition at) {
  const std::string& model = *at.model;
  RouteTarget route = at.model_index == 0 ? ctx.first_route
                                          : resolve_model_route(*ctx.state, model, ctx.inbound);
  at.route = &route;

  const Json* model_body = &ctx.prepared.body;
  const std::string* model_bytes = &ctx.prepared_bytes;
  Json renamed;
  std::string renamed_bytes;
  if (!route.upstream_model.empty() && route.upstream_model != ctx.settings.body_model) {
    renamed = ctx.prepared.body;
    set_body_model(renamed, route.upstream_model);
    renamed_bytes = write_json(renamed);
    model_body = &renamed;
    model_bytes = &renamed_bytes;
  }
  at.model_body = model_body;

  std::string provider_protocol;
  if (auto provider = find_provider_by_name(*ctx.state, route.provider)) {
    provider_protocol = provider->protocol;
  }
  const std::vector<std::string> styles = styles_for_route(
      ctx.inbound, ctx.state->protocol_memory.lookup(protocol_memory_key(route, ctx.inbound)),
      provider_protocol);
  at.styles = &styles;

  for (at.style_index = 0; at.style_index < styles.size(); ++at.style_index) {
    const std::string body_bytes = style_body_bytes(ctx, at.style(), *model_body, *model_bytes);
    bool next_style = false;
    for (at.attempt_index = 0; at.attempt_index < ctx.settings.attempt_count && !next_style;
         ++at.attempt_index) {
      if (at.attempt_index > 0 && ctx.settings.retry_delay_ms > 0) {
        co_await wait_ms(ctx.settings.retry_delay_ms);
      }
      AttemptOutcome outcome = co_await run_attempt(ctx, at, body_bytes);
      if (outcome.step == Step::done) co_return std::move(outcome.response);
      next_style = outcome.step == Step::next_style;
    }
  }
  co_return std::nullopt;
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
  ctx.model = settle_model_name(body, default_model_name(*state),
                                [&state] { return list_model_names(*state); });
  ctx.first_route =
      resolve_request_route(*state, ctx.model, ctx.inbound, route_key_for(body, ctx.model));
  ctx.stream = effective_stream_flag(body, config_snapshot(*state)->stream.mode);

  PrepareInputs inputs;
  inputs.inbound = ctx.inbound;
  inputs.upstream_identity = sha256_hex(ctx.first_route.base_url + "|" + ctx.first_route.api_key);
  inputs.provider_name = ctx.first_route.provider;
  inputs.model = ctx.model;
  inputs.base_url = ctx.first_route.base_url;
  inputs.stream = ctx.stream;
  ctx.prepared = co_await prepare_upstream_body(state, std::move(body), std::move(inputs));
  body = Json();  // the prepared body carries on from here

  if (!ctx.first_route.upstream_model.empty() && ctx.first_route.upstream_model != ctx.model) {
    set_body_model(ctx.prepared.body, ctx.first_route.upstream_model);
  }
  if (ctx.prepared.body.is_object()) {
    auto tools = ctx.prepared.body.find("tools");
    if (tools != ctx.prepared.body.end() && tools->is_array()) normalize_tool_schemas(*tools);
  }

  ctx.settings = read_walk_settings(*state, ctx.model, ctx.first_route, ctx.prepared.plan);
  // The JSON writer never fails (invalid UTF-8 is replaced), so serialisation cannot refuse.
  ctx.prepared_bytes = write_json(ctx.prepared.body);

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
