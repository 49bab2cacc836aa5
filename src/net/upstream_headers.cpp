/*
 * Fills an upstream request's headers from the client's inbound ones. copy_client_headers carries
 * over a fixed list of names; set_upstream_auth_headers picks the credentials by style, going to
 * set_anthropic_headers for "anthropic" and otherwise using the given key or the client's own
 * authorization. Both work on the request passed in and return it, so calls can be chained.
 * Inbound values with bytes outside visible ASCII and tab are not passed on.
 */
#include "net/upstream_headers.hpp"

#include <array>
#include <string>

#include "common/unicode.hpp"

namespace tolvane {
namespace {

// The client headers passed on, in the order they are added.
constexpr std::array<std::string_view, 15> kPassedOnHeaders = {
    "openai-organization",         "openai-project",
    "http-referer",                "x-title",
    "x-request-id",                "x-client-request-id",
    "x-stainless-lang",            "x-stainless-package-version",
    "x-stainless-os",              "x-stainless-arch",
    "x-stainless-runtime",         "x-stainless-runtime-version",
    "x-stainless-async",           "x-stainless-retry-count",
    "x-stainless-helper-method",
};

// The place of `name` in kPassedOnHeaders (ASCII case ignored); past its end when absent.
std::size_t passed_on_index(std::string_view name) {
  // A cheap refusal before the table search: the listed names run from 7 bytes ("x-title") to 27
  // ("x-stainless-package-version") and begin with o, h or x. A new entry outside these bounds
  // would not match until they are widened. The length test also keeps front() off an empty name.
  if (name.size() < 7 || name.size() > 27) return kPassedOnHeaders.size();
  const char lead = static_cast<char>(name.front() | 0x20);
  if (lead != 'o' && lead != 'h' && lead != 'x') return kPassedOnHeaders.size();
  for (std::size_t i = 0; i < kPassedOnHeaders.size(); ++i) {
    if (kPassedOnHeaders[i].size() == name.size() && header_name_equals(kPassedOnHeaders[i], name)) {
      return i;
    }
  }
  return kPassedOnHeaders.size();
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && header_name_equals(text.substr(0, prefix.size()), prefix);
}

// Passes the client's own authorization on for OpenAI-like styles, unless it is a
// placeholder that SDKs send when no key is configured.
void pass_client_authorization(UpstreamRequest& request, const HeaderList& inbound) {
  const auto value = find_header(inbound, "authorization");
  if (!value || !is_visible_header_text(*value)) return;
  // Lowered and trimmed for the comparison only: "Bearer " becomes "bearer" and is dropped, while
  // a value that passes goes on as received.
  const std::string lowered = ascii_lowered(trim_header_blanks(*value));
  if (lowered.empty() || lowered == "bearer" || lowered == "bearer null" ||
      lowered == "bearer none") {
    return;
  }
  request.add_header("authorization", std::string(*value));
}

std::string anthropic_key(const HeaderList& inbound, std::string_view api_key) {
  // The given key wins, then the client's x-api-key, then its bearer token; an authorization of
  // another scheme gives no key.
  if (!api_key.empty()) return std::string(api_key);
  std::string key = read_header_text(inbound, "x-api-key");
  if (!key.empty()) return key;
  const std::string authorization = read_header_text(inbound, "authorization");
  if (starts_with_ascii_nocase(authorization, "bearer ")) {
    return std::string(trim_header_blanks(std::string_view(authorization).substr(7)));
  }
  return {};
}

void set_anthropic_headers(UpstreamRequest& request, const HeaderList& inbound,
                           std::string_view api_key, const AnthropicCfg& anthropic,
                           WriteTtl ttl) {
  const std::string key = anthropic_key(inbound, api_key);
  if (!key.empty()) {
    const std::string bearer = "Bearer " + key;
    // Testing the key is enough for both headers, as the "Bearer " prefix adds only visible
    // characters.
    if (!is_valid_header_value(key)) {
      // The key itself is never part of the error text.
      request.build_error = "the API key is not a valid HTTP header value";
    } else {
      request.add_header("x-api-key", key);
      request.add_header("authorization", bearer);
    }
  }
  // An absent, blank or non-ASCII version reads as empty and so gets the default.
  std::string version = read_header_text(inbound, "anthropic-version");
  request.add_header("anthropic-version",
                     version.empty() ? std::string(kDefaultAnthropicVersion) : version);

  std::string beta = read_header_text(inbound, "anthropic-beta");
  // The TTL entry joins the client's list rather than replacing it: "a" with a ttl_beta of "b"
  // gives "a,b". Text already present is not added again.
  if (anthropic.cache_control && ttl == WriteTtl::one_hour) {
    const std::string_view ttl_beta = trim(anthropic.ttl_beta);
    if (!ttl_beta.empty() && beta.find(ttl_beta) == std::string::npos) {
      if (!beta.empty()) beta += ",";
      beta += ttl_beta;
    }
  }
  if (!beta.empty()) request.add_header("anthropic-beta", beta);
}

}  // namespace

UpstreamRequest& copy_client_headers(UpstreamRequest& request, const HeaderList& inbound) {
  // One pass over the client's headers finds the first line of each passed-on name, instead
  // of one pass per name; most clients send few of them, many send none.
  std::array<const std::string*, kPassedOnHeaders.size()> first{};
  bool any = false;
  for (const auto& [name, value] : inbound) {
    const std::size_t index = passed_on_index(name);
    // The first line of a name wins even if its value is refused below; a later duplicate is not
    // tried instead. The pointers refer into inbound, which must stay unchanged until the second
    // loop ends.
    if (index < first.size() && first[index] == nullptr) {
      first[index] = &value;
      any = true;
    }
  }
  if (!any) return request;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i] == nullptr || !is_visible_header_text(*first[i])) continue;
    const std::string_view value = trim_header_blanks(*first[i]);
    if (!value.empty()) request.add_header(std::string(kPassedOnHeaders[i]), std::string(value));
  }
  return request;
}

UpstreamRequest& set_upstream_auth_headers(UpstreamRequest& request, const HeaderList& inbound,
                                           std::string_view api_key, std::string_view style,
                                           const AnthropicCfg& anthropic,
                                           WriteTtl ttl) {
  if (style == "anthropic") {
    set_anthropic_headers(request, inbound, api_key, anthropic, ttl);
    return request;
  }
  // The client's own authorization is looked at only when api_key is empty.
  if (!api_key.empty()) {
    std::string bearer = "Bearer " + std::string(api_key);
    if (is_valid_header_value(bearer)) request.add_header("authorization", std::move(bearer));
    return request;
  }
  pass_client_authorization(request, inbound);
  return request;
}

}  // namespace tolvane
