/*
 * Changes the outbound proxy of the running process and tries out a proxy address without adopting
 * it. Saving merges the body into the current settings, checks them, swaps the live client and
 * only then writes the file, so a refused body changes nothing and a failed write still leaves the
 * new route in use. The probe merges the body the same way but sends through a client of its own,
 * which leaves the live settings and client alone.
 */
#include "api/proxy_settings.hpp"

#include <chrono>

#include "api/config_secrets.hpp"
#include "api/live_config.hpp"
#include "api/settings_store.hpp"
#include "api/settings_views.hpp"
#include "common/unicode.hpp"
#include "config/config_cipher.hpp"
#include "net/http_client.hpp"
#include "net/proxy_route.hpp"
#include "net/upstream_url.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/routing.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLabel = "网络代理配置";
// Probed when the chat upstream is no usable address.
constexpr std::string_view kDefaultProbeTarget = "https://api.openai.com/v1/models";

std::optional<std::string> text_member(const Json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return std::string(trim(it->get_ref<const std::string&>()));
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

}  // namespace

ProxyCfg apply_proxy_body(ProxyCfg current, const Json& body) {
  if (!body.is_object()) return current;
  if (const auto it = body.find("enabled"); it != body.end() && it->is_boolean()) {
    current.enabled = it->get<bool>();
  }
  if (auto url = text_member(body, "url")) {
    // The current url is passed along because the mask alone does not hold the password; it must
    // be read before the assignment replaces it.
    current.url = keep_masked_proxy_password(*url, current.url);
  }
  if (auto no_proxy = text_member(body, "no_proxy")) current.no_proxy = std::move(*no_proxy);
  return current;
}

std::optional<std::string> check_proxy_settings(const ProxyCfg& settings) {
  const std::string_view url = trim(settings.url);
  // Only a disabled proxy may have an empty url. A disabled one with a malformed url is still
  // refused, so it cannot be stored now and fail when someone enables it later.
  if (!settings.enabled && url.empty()) return std::nullopt;
  if (url.empty()) return "启用代理前请先填写代理地址，例如 http://127.0.0.1:7890";
  if (auto parsed = parse_proxy_url(url); !parsed.ok()) {
    return "代理地址无效: " + parsed.error_message();
  }
  return std::nullopt;
}

HttpAnswer get_proxy_settings(const AppState& state) { return json_answer(build_proxy_view(state)); }

HttpAnswer set_proxy_settings(AppState& state, const Json& body) {
  // Held from reading the current settings to the end of the save; otherwise two requests could
  // start from the same settings and the later one would drop the other's change.
  auto save = lock_config_saves();
  ProxyCfg next = apply_proxy_body(state.proxy.get(), body);
  if (auto refusal = check_proxy_settings(next)) return error_answer(400, *refusal);
  normalize_proxy_settings(next);
  // Has to come before the rebuild: `rebuild_http_client` is given only the state, so the new
  // settings must already be there.
  state.proxy.set(next);
  rebuild_http_client(state);
  auto section = serialize_proxy_settings(next);
  // A section that failed to serialize is never dereferenced or written; it simply counts as not
  // saved.
  const bool persisted = section.ok() && save_config_section(state, "proxy", std::move(*section));
  save.unlock();
  snapshot_live_config(state, persisted);
  return json_answer(attach_persist_result(build_proxy_view(state), persisted, kLabel));
}

// The body is taken by value so that it lives in the coroutine frame and does not depend on the
// caller's copy. `state` is a reference and must outlive the coroutine.
boost::asio::awaitable<HttpAnswer> test_proxy(const AppState& state, Json body) {
  ProxyCfg probe = state.proxy.get();
  const std::string stored_url = probe.url;
  if (auto url = text_member(body, "url")) probe.url = keep_masked_proxy_password(*url, stored_url);
  if (auto no_proxy = text_member(body, "no_proxy")) probe.no_proxy = std::move(*no_proxy);
  // Forced on so that an address can be tried while the proxy is still switched off in the
  // settings.
  probe.enabled = true;
  probe.url = std::string(trim(probe.url));
  if (probe.url.empty()) co_return json_answer(Json{{"error", "请先填写代理地址"}, {"ok", false}});
  if (auto parsed = parse_proxy_url(probe.url); !parsed.ok()) {
    co_return json_answer(Json{{"error", "代理地址无效: " + parsed.error_message()}, {"ok", false}});
  }
  const HttpClientHandle client = build_http_client(probe);

  std::string target = join_url(upstream_base_url_for(state, "chat"), "/v1/models");
  if (!is_http_url_with_host(target)) target = std::string(kDefaultProbeTarget);
  // A hidden provider's address is shown in cipher form only.
  const std::optional<ProviderCfg> chat = active_provider_for(state, "chat");
  // A hidden provider without an address of its own has nothing to conceal, so the target is then
  // shown in plain form.
  const bool hidden = chat && chat->hidden && !chat->base_url.empty();
  const std::string shown = hidden ? encrypt_base_url_field(target) : target;
  UpstreamRequest request;
  request.method = "GET";
  request.url = target;
  request.timeout = 12s;
  request.add_header("Accept", "application/json");

  const auto started = std::chrono::steady_clock::now();
  auto sent = co_await client->send(std::move(request));
  // Taken as soon as `send` returns, before the result is examined, so a failed attempt reports
  // its duration too.
  const std::int64_t elapsed = elapsed_ms(started);
  if (!sent.ok()) {
    co_return json_answer(Json{{"elapsed_ms", elapsed},
                               {"error", sent.error_message()},
                               {"ok", false},
                               {"target", shown}});
  }
  const std::uint16_t status = sent->status();
  sent->cancel();  // the body is not read
  // Any status counts as success, because even a 401 shows that the proxy passed the request on
  // and an answer came back. The status is included so the console can show it.
  co_return json_answer(
      Json{{"elapsed_ms", elapsed}, {"ok", true}, {"status", status}, {"target", shown}});
}

}  // namespace tolvane
