/*
 * Answers unrouted requests either with a local status object or by forwarding them to an
 * upstream. Control enters at handle_fallback_route, which hands all but the service root to
 * pass_through_request. That coroutine derives a protocol style from the path, and the style then
 * steers the route lookup and the form of the credentials. Its refusals come before the upstream
 * request is built, so a refused request sends nothing. A count_tokens request is the exception to
 * plain forwarding: its route comes from the model in its body, and the body may be renamed to
 * match. The path helpers work on views and keep no state.
 */
#include "pipeline/pass_through.hpp"

#include "common/json_error.hpp"
#include "common/unicode.hpp"
#include "config/service_log.hpp"
#include "net/cache_diagnosis_headers.hpp"
#include "net/http_client.hpp"
#include "net/upstream_headers.hpp"
#include "net/upstream_url.hpp"
#include "pipeline/body_rewrites.hpp"
#include "pipeline/default_config_guard.hpp"
#include "pipeline/forward_plan.hpp"
#include "pipeline/protocol.hpp"
#include "pipeline/routing.hpp"

namespace tolvane {
namespace {

// The size check comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Without a "?" find returns npos and substr keeps the whole text. The result is a view into
// `target`, so it must not outlive it.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// "/v1/messages//" becomes "/v1/messages", and "/" becomes empty.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The Anthropic settings follow the body's model when the body is a JSON object naming one.
std::string model_of_raw_body(std::string_view body) {
  auto parsed = parse_json(body);
  // Text that is not JSON, a non-object and a missing or non-string "model" all give an empty
  // name, so the caller needs no error path.
  if (!parsed.ok() || !parsed->is_object()) return {};
  const auto it = parsed->find("model");
  return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json model_names_json(const AppState& state) {
  Json names = Json::array();
  for (auto& name : list_model_names(state)) names.push_back(std::move(name));
  return names;
}

HttpAnswer service_root_answer(const AppState& state) {
  // The layer may be null, in which case "cache_mode" is an empty string. The local handle serves
  // both the test and the read, so they see the same layer.
  const CacheLayerHandle layer = state.cache_layer.get();
  const Json status = {{"cache_mode", layer ? layer->settings.mode : std::string()},
                       {"models", model_names_json(state)},
                       {"service", "Tolvane"},
                       {"status", "ok"}};
  HttpAnswer answer;
  answer.set_header("content-type", "application/json");
  answer.body = write_json(status);
  return answer;
}

// Gives -1 for anything but a hex digit, so callers test for >= 0 before combining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Collects decoded characters into a segment and tests it at each separator. For "/v1/%2E%2e/x"
// the segments are "", "v1" and "..", and the "/" before "x" makes the result true. A name such as
// "..." or ".well-known" passes, since the whole segment must be dots of length one or two.
bool has_dot_segment(std::string_view path_and_query) {
  const std::string_view path = path_of(path_and_query);
  // Decoded once, as the upstream would: "%2e" is a dot and "%2f" or "%5c" a separator.
  std::string segment;
  auto dot_only = [&segment] { return segment == "." || segment == ".."; };
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // Both digits must lie inside the path, so a cut-off escape such as a final "%2" is kept
    // literally. Decoded text is not scanned again: "%252e" yields the characters "%2e", not a
    // dot.
    if (c == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 &&
        hex_value(path[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
      // Skips the two digits; the loop's own increment steps past the "%".
      i += 2;
    }
    if (c == '/' || c == '\\') {
      if (dot_only()) return true;
      segment.clear();
    } else {
      segment.push_back(c);
    }
  }
  // The last segment has no separator after it, so "/v1/.." is caught only here.
  return dot_only();
}

// The comparison is exact: "/api/v1" matches, while "/v1/" and a lower-case "get" do not and are
// forwarded.
bool is_service_root_request(std::string_view method, std::string_view path) {
  return method == "GET" && (path == "/" || ends_with(path, "/v1"));
}

std::string pass_through_style(std::string_view path_and_query, std::string_view chat_base_url) {
  // Query, trailing slashes and letter case are dropped for the comparison only:
  // "/V1/Messages/?beta=true" is compared as "/v1/messages" and gives the Anthropic style.
  const std::string path = ascii_lower(without_trailing_slashes(path_of(path_and_query)));
  if (ends_with(path, "/messages/count_tokens") || ends_with(path, "/messages")) {
    return std::string(kProtocolAnthropic);
  }
  if (ends_with(path, "/responses")) return std::string(kProtocolResponses);
  if (ends_with(path, "/chat/completions")) return std::string(kProtocolChat);
  // Reached by paths such as "/v1/models" that name no protocol; the host or path of the chat base
  // URL then decides.
  if (ascii_lower(chat_base_url).find("anthropic") != std::string::npos) {
    return std::string(kProtocolAnthropic);
  }
  return std::string(kProtocolChat);
}

bool is_unconfigured_route(const RouteTarget& route) {
  // Surrounding blanks and trailing slashes of the route's URL do not count, so a URL of only
  // blanks is empty. Likewise a key of only blanks counts as missing below.
  const std::string base = without_trailing_slashes(trim(route.base_url));
  if (base.empty()) return true;
  return base == UpstreamCfg{}.base_url && trim(route.api_key).empty();
}

// Walks the query pair by pair and keeps names and separators, so a log line still shows which
// parameters were sent. "/m?a=1&b=&c" becomes "/m?a=***&b=&c".
std::string redact_query_values(std::string_view path_and_query) {
  const auto mark = path_and_query.find('?');
  if (mark == std::string_view::npos) return std::string(path_and_query);
  std::string out(path_and_query.substr(0, mark + 1));
  std::string_view query = path_and_query.substr(mark + 1);
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out += pair;
    } else {
      out += pair.substr(0, eq + 1);
      if (eq + 1 < pair.size()) out += "***";
    }
    // Ends on a missing "&" rather than on an empty rest, so a trailing "&" still yields its last,
    // empty pair and stays in the output.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

boost::asio::awaitable<ClientResponse> handle_fallback_route(AppStateHandle state,
                                                             std::string method,
                                                             std::string target,
                                                             HeaderList headers,
                                                             std::string body) {
  // A view into `target`, valid only until `target` is moved into the call below.
  std::string_view path = path_of(target);
  // Lets a target such as "?x=1" count as the root; the target itself is forwarded as sent.
  if (path.empty()) path = "/";
  if (is_service_root_request(method, path)) co_return ClientResponse(service_root_answer(*state));
  co_return co_await pass_through_request(std::move(state), std::move(method), std::move(target),
                                          std::move(headers), std::move(body));
}

bool is_count_tokens_request(std::string_view method, std::string_view path_and_query) {
  const std::string path = ascii_lower(without_trailing_slashes(path_of(path_and_query)));
  return method == "POST" && ends_with(path, "/messages/count_tokens");
}

namespace {

// count_tokens counts for the model of its body, so it goes where that model's messages go:
// the model settled like a model request's (default, alias), its route, and the route's
// upstream model name in the body. Nothing changes for a body without a usable model.
RouteTarget count_tokens_route(AppState& state, std::string& body) {
  auto parsed = parse_json(body);
  if (!parsed.ok() || !parsed->is_object()) {
    // The body stays untouched here and the route is resolved without a model name.
    return resolve_request_route(state, "", kProtocolAnthropic, std::nullopt);
  }
  Json request = std::move(parsed.value());
  // The name as sent is kept so that the later comparison can tell whether the body needs
  // rewriting.
  const std::string sent_model = request.value("model", Json()).is_string()
                                     ? request["model"].get<std::string>()
                                     : std::string();
  const std::string model = settle_model_name(request, default_model_name(state),
                                              [&state] { return list_model_names(state); });
  RouteTarget route = resolve_model_route(state, model, kProtocolAnthropic);
  const std::string& upstream_model = route.upstream_model.empty() ? model : route.upstream_model;
  // With "a" sent and "b" as the route's upstream name, the body is rewritten to name "b". When
  // both are equal the client's exact bytes go on, without being serialized again.
  if (!upstream_model.empty() && upstream_model != sent_model) {
    set_body_model(request, upstream_model);
    body = write_json_in_order(request);
  }
  return route;
}

}  // namespace

boost::asio::awaitable<ClientResponse> pass_through_request(AppStateHandle state,
                                                            std::string method,
                                                            std::string path_and_query,
                                                            HeaderList headers,
                                                            std::string body) {
  const std::string style =
      pass_through_style(path_and_query, upstream_base_url_for(*state, kProtocolChat));
  // count_tokens_route takes the body by reference and may replace it, so this must run before the
  // body is read for its model or moved into the request.
  const RouteTarget route = is_count_tokens_request(method, path_and_query)
                                ? count_tokens_route(*state, body)
                                : resolve_request_route(*state, "", style, std::nullopt);
  // The warnings below print the path in this redacted form, while the upstream URL is built from
  // the original.
  const std::string shown = redact_query_values(path_and_query);
  if (auto refusal = refuse_on_default_config(*state)) co_return ClientResponse(std::move(*refusal));
  // Checked before join_url puts the path behind the route's base URL.
  if (has_dot_segment(path_and_query)) {
    log_warning("透传路径含 . 或 .. 路径段，已拒绝: " + shown);
    co_return ClientResponse(
        respond_json_error(400, "请求路径不能包含 “.” 或 “..” 路径段（含百分号编码形式）"));
  }
  if (is_unconfigured_route(route)) {
    log_warning("没有可用的上游地址，拒绝透传: " + shown);
    co_return ClientResponse(respond_json_error(
        503, "尚未配置任何供应商或上游地址，请先在 Tolvane 面板添加供应商"));
  }

  // Needs the body, so it precedes the move into the request. An unusable body gives an empty
  // model name.
  const AnthropicCfg anthropic = anthropic_cache_settings_for_model(*state, model_of_raw_body(body));
  UpstreamRequest request;
  request.method = std::move(method);
  request.url = join_url(route.base_url, path_and_query);
  request.idle_timeout = std::chrono::seconds(upstream_timeout(*state));  // waiting, not flowing
  // A header the client did not send is left out rather than given a default.
  for (const char* name : {"content-type", "accept"}) {
    if (auto value = find_header(headers, name)) request.add_header(name, std::string(*value));
  }
  copy_client_headers(request, headers);
  set_upstream_auth_headers(request, headers, route.api_key, style, anthropic,
                            write_ttl_from(anthropic.ttl));
  request.body = std::move(body);

  // The request is sent once, with no retry or switch to another route.
  auto sent = co_await http_client(*state)->send(std::move(request));
  if (!sent.ok()) {
    log_warning("透传失败 " + shown + ": " + sent.error_message());
    co_return ClientResponse(respond_bad_gateway("上游请求失败: " + sent.error_message()));
  }
  // Collects the entire body before the client gets anything, so a streamed answer also arrives in
  // one piece.
  auto answer = co_await sent->read_all();
  if (!answer.ok()) {
    log_warning("透传响应读取失败 " + shown + ": " + answer.error_message());
    co_return ClientResponse(respond_bad_gateway("上游响应读取失败: " + answer.error_message()));
  }
  std::optional<std::string_view> content_type = sent->header("content-type");
  // The upstream's own status is passed on, unlike the 502 used for the two failures above.
  co_return ClientResponse(
      add_cache_diagnosis_headers(sent->status(), content_type, nullptr, std::move(*answer)));
}

}  // namespace tolvane
