/*
 * Asks a provider for its model list, either to return the names or to report whether the provider
 * can be reached. Both handlers settle the target first: address, protocol and key come from the
 * request, with stored provider and upstream settings filling the gaps, and a stored key is used
 * only for the address it is stored with. The same request builder then makes the GET, and the
 * body is parsed leniently. The fetch turns a failed exchange into a 502, while the test reports
 * it inside a normal JSON answer. An address taken from a hidden provider is encrypted again
 * before it is shown.
 */
#include "api/provider_probe.hpp"

#include <chrono>

#include "api/settings_store.hpp"
#include "common/http_reason.hpp"
#include "common/unicode.hpp"
#include "config/config_cipher.hpp"
#include "config/service_log.hpp"
#include "net/http_client.hpp"
#include "net/upstream_url.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/routing.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kModelsTimeout = 20s;
constexpr auto kTestTimeout = 12s;

// Recognizes the masked form of a key, such as "ab...yz", so that a form sent back unchanged is
// not taken for a new key.
bool is_masked_key(std::string_view key) {
  key = trim(key);
  return key == "***" || key.find("...") != std::string_view::npos;
}

// Trimmed, trailing slashes removed, ASCII letters lower-cased: only for comparing addresses.
std::string address_key(std::string_view address) {
  // "Host/V1//" and " host/v1" compare as equal, since the path is lower-cased along with the
  // host.
  address = trim(address);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return ascii_lower(address);
}

// The result points into `parsed`, which must outlive it. A "data" that is not an array is passed
// over and "models" is tried.
const Json* listing_of(const Json& parsed) {
  if (!parsed.is_object()) return nullptr;
  for (const char* name : {"data", "models"}) {
    const auto it = parsed.find(name);
    if (it != parsed.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

// A body that is not JSON becomes an empty object, which holds no listing, so callers see zero
// models and no error.
Json parse_listing(std::string_view body) {
  auto parsed = parse_json(utf8_lossy(body));
  return parsed.ok() ? std::move(parsed.value()) : Json::object();
}

std::string shown_address(const ProviderProbeTarget& target, const std::string& url) {
  return target.address_hidden ? encrypt_base_url_field(url) : url;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// The handle is taken by value so that the coroutine keeps its own for as long as the send is
// suspended. An empty handle becomes an error result, which the handlers report like a failed
// connection.
boost::asio::awaitable<Result<UpstreamResponse>> send_with(HttpClientHandle client,
                                                           UpstreamRequest request) {
  if (!client) co_return make_error("no upstream client");
  co_return co_await client->send(std::move(request));
}

}  // namespace

// Works on its arguments alone; the lookups and the log belong to provider_probe_target. A refusal
// is a 400, and a target that is returned has passed the address checks.
std::variant<ProviderProbeTarget, HttpAnswer> decide_probe_target(
    const Json& body, const std::optional<ProviderCfg>& stored, const UpstreamCfg& upstream) {
  ProviderProbeTarget target;
  target.name = trimmed_text_member(body, "name");

  std::string base = trimmed_text_member(body, "base_url");
  // The encrypted form is made plain before the checks below, which need to see the real scheme
  // and host. The plain text is trimmed, and if nothing remains the stored address is used.
  if (!base.empty() && looks_like_field_cipher(base)) {
    auto plain = decrypt_base_url_field(base);
    if (!plain.ok()) {
      return error_answer(
          400, "base_url 必须以 http(s):// 开头；若填写的是密文，则无法解密（可能被截断或篡改）");
    }
    base = std::string(trim(*plain));
  }
  // The request's address wins, then the stored provider's, then the upstream's. The hidden mark
  // is taken over just when the stored address itself is used; an address given in the request is
  // shown as it is.
  if (base.empty()) {
    if (stored && !stored->base_url.empty()) {
      base = stored->base_url;
      target.address_hidden = stored->hidden;
    } else {
      base = upstream.base_url;
    }
  }

  target.protocol = to_lower_full(trimmed_text_member(body, "protocol"));
  if (target.protocol.empty()) {
    target.protocol = stored && !stored->protocol.empty() ? stored->protocol : "openai";
  }

  if (!is_http_url_with_host(base)) {
    return error_answer(400, "base_url 必须以 http:// 或 https:// 开头且带主机名");
  }
  const std::string_view rest =
      std::string_view(base).substr(base.starts_with("https://") ? 8 : 7);
  if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) {
    return error_answer(400, "base_url 不允许内嵌用户名/密码");
  }
  target.base_url = base;

  const std::string key = trimmed_text_member(body, "api_key");
  if (!key.empty() && !is_masked_key(key)) {
    target.api_key = key;
  } else {
    // Without a usable key in the request, a stored key is lent only to its own address, the named
    // provider's first, then the upstream's. Otherwise a changed base_url could send a stored key
    // to a foreign host. For any other address the key stays empty and the mark is set.
    const std::string wanted = address_key(base);
    const std::string own = stored ? address_key(stored->base_url) : std::string();
    const std::string configured = address_key(upstream.base_url);
    if (!own.empty() && own == wanted) {
      target.api_key = stored->api_key;
    } else if (!configured.empty() && configured == wanted) {
      target.api_key = upstream.api_key;
    } else {
      target.refused_key_reuse = true;
    }
  }
  return target;
}

std::variant<ProviderProbeTarget, HttpAnswer> provider_probe_target(const AppState& state,
                                                                    const Json& body) {
  const std::string name = trimmed_text_member(body, "name");
  std::optional<ProviderCfg> stored;
  if (!name.empty()) stored = find_provider_by_name(state, name);
  const UpstreamCfg upstream = config_snapshot(state)->upstream;
  auto decided = decide_probe_target(body, stored, upstream);
  // The mark does not stop the probe: it is logged, and the request goes out without a key.
  if (auto* target = std::get_if<ProviderProbeTarget>(&decided); target && target->refused_key_reuse) {
    log_warning("拒绝向未登记地址 " + shown_address(*target, target->base_url) + " 复用已存密钥");
  }
  return decided;
}

UpstreamRequest provider_models_request(const ProviderProbeTarget& target,
                                        std::chrono::milliseconds timeout) {
  UpstreamRequest request;
  request.method = "GET";
  request.url = join_url(target.base_url, "/v1/models");
  request.timeout = timeout;
  request.add_header("Accept", "application/json");
  // This protocol gets the key in both header forms, and its version header even when there is no
  // key. Any other protocol uses the Bearer form alone.
  if (target.protocol == "anthropic") {
    if (!target.api_key.empty()) {
      request.add_header("x-api-key", target.api_key);
      request.add_header("Authorization", "Bearer " + target.api_key);
    }
    request.add_header("anthropic-version", "2023-06-01");
  } else if (!target.api_key.empty()) {
    request.add_header("Authorization", "Bearer " + target.api_key);
  }
  return request;
}

std::vector<std::string> listed_model_names(std::string_view body) {
  std::vector<std::string> names;
  const Json parsed = parse_listing(body);
  const Json* listing = listing_of(parsed);
  if (!listing) return names;
  for (const Json& item : *listing) {
    std::string text;
    if (item.is_string()) {
      text = item.get<std::string>();
    } else if (item.is_object()) {
      // The first of these members that is present decides, even when it is not a text: {"id": 5,
      // "name": "x"} yields no name.
      for (const char* member : {"id", "name", "model"}) {
        const auto it = item.find(member);
        if (it == item.end()) continue;
        if (it->is_string()) text = it->get<std::string>();
        break;
      }
    }
    std::string trimmed(trim(text));
    // Blank names and repeats are dropped, and the provider's order is kept.
    if (trimmed.empty() || std::find(names.begin(), names.end(), trimmed) != names.end()) continue;
    names.push_back(std::move(trimmed));
  }
  return names;
}

// Counts raw entries, unlike listed_model_names: ["a", "a", ""] counts 3 here but yields one name
// there.
std::size_t listed_model_count(std::string_view body) {
  const Json* listing = nullptr;
  // The parsed value must stay alive until the size is read, because `listing` points into it.
  const Json parsed = parse_listing(body);
  listing = listing_of(parsed);
  return listing ? listing->size() : 0;
}

std::string probe_outcome_message(std::uint16_t status, std::string_view body, std::size_t count) {
  const std::string phrase = status_with_reason(status);
  // Invalid bytes are replaced before the cut, so the 200 characters are taken from valid text.
  const std::string snippet = truncate_chars(utf8_lossy(body), 200);
  if (status >= 200 && status <= 299) {
    return "连接成功 · 返回 " + std::to_string(count) + " 个模型";
  }
  // Any HTTP status proves the provider was reached, so this and the messages below say so and
  // then name what went wrong.
  if (status == 401 || status == 403) return "已连通，但鉴权失败（HTTP " + phrase + "）：" + snippet;
  if (status == 404) {
    return "已连通，但上游没有 /v1/models（HTTP " + phrase + "）；可忽略，手动填写模型名即可";
  }
  return "已连通，上游返回 HTTP " + phrase + "：" + snippet;
}

// The body is taken by value because the coroutine outlives the call that starts it; `state` is a
// reference and must live until the answer is ready.
boost::asio::awaitable<HttpAnswer> fetch_provider_models(const AppState& state, Json body) {
  auto decided = provider_probe_target(state, body);
  if (auto* refusal = std::get_if<HttpAnswer>(&decided)) co_return std::move(*refusal);
  const ProviderProbeTarget target = std::get<ProviderProbeTarget>(std::move(decided));
  UpstreamRequest request = provider_models_request(target, kModelsTimeout);
  // Copied now because the request is moved into the send, and the address is still needed for
  // "source".
  const std::string url = request.url;

  auto sent = co_await send_with(http_client(state), std::move(request));
  if (!sent.ok()) {
    log_warning("获取供应商 " + target.name + " 模型失败: " + sent.error_message());
    co_return error_answer(502, "获取模型失败: " + sent.error_message());
  }
  UpstreamResponse response = std::move(sent.value());
  auto text = co_await response.read_all();
  if (!text.ok()) {
    log_warning("读取供应商 " + target.name + " 模型响应失败: " + text.error_message());
    co_return error_answer(502, "读取模型列表失败: " + text.error_message());
  }
  const std::uint16_t status = response.status();
  if (status < 200 || status > 299) {
    co_return error_answer(502, "获取模型失败: HTTP " + status_with_reason(status) + " " +
                                    truncate_chars(utf8_lossy(*text), 300));
  }
  std::vector<std::string> names = listed_model_names(*text);
  // Taken before `names` is moved into the answer, after which its size could no longer be relied
  // on.
  const std::size_t count = names.size();
  co_return json_answer(
      Json{{"count", count}, {"models", std::move(names)}, {"source", shown_address(target, url)}});
}

boost::asio::awaitable<HttpAnswer> test_provider(const AppState& state, Json body) {
  auto decided = provider_probe_target(state, body);
  if (auto* refusal = std::get_if<HttpAnswer>(&decided)) co_return std::move(*refusal);
  const ProviderProbeTarget target = std::get<ProviderProbeTarget>(std::move(decided));
  UpstreamRequest request = provider_models_request(target, kTestTimeout);
  const std::string shown = shown_address(target, request.url);

  const auto started = std::chrono::steady_clock::now();
  auto sent = co_await send_with(http_client(state), std::move(request));
  // Measured once the send has finished and before the body is read, so a long model list does not
  // add to the time shown.
  const std::int64_t elapsed = elapsed_ms(started);
  if (!sent.ok()) {
    log_warning("测试供应商 " + target.name + " 连接失败: " + sent.error_message());
    co_return json_answer(Json{{"elapsed_ms", elapsed},
                               {"message", "连接失败：" + sent.error_message()},
                               {"ok", false},
                               {"reachable", false},
                               {"target", shown}});
  }
  UpstreamResponse response = std::move(sent.value());
  auto text = co_await response.read_all();
  // A body that cannot be read counts as empty: the status alone decides "ok", and a 200 then
  // reports 0 models.
  const std::string body_text = text.ok() ? std::move(text.value()) : std::string();
  const std::uint16_t status = response.status();
  const bool success = status >= 200 && status <= 299;
  const std::size_t count = success ? listed_model_count(body_text) : 0;
  co_return json_answer(Json{{"elapsed_ms", elapsed},
                             {"message", probe_outcome_message(status, body_text, count)},
                             {"models", count},
                             {"ok", success},
                             {"reachable", true},
                             {"status", status},
                             {"target", shown}});
}

}  // namespace tolvane
