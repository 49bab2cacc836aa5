// The headers an upstream receives, observed at the test upstream through the real client.
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/upstream_headers.hpp"
#include "support/test_runtime.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

const std::vector<std::string> kPassedOn = {
    "openai-organization", "openai-project",      "http-referer",
    "x-title",             "x-request-id",        "x-client-request-id",
    "x-stainless-lang",    "x-stainless-package-version",
    "x-stainless-os",      "x-stainless-arch",    "x-stainless-runtime",
    "x-stainless-runtime-version", "x-stainless-async", "x-stainless-retry-count",
    "x-stainless-helper-method",
};

class UpstreamHeadersTest : public ::testing::Test {
 protected:
  // Sends a request built like forwarding builds it and returns what the upstream saw.
  Result<RecordedRequest> round_trip(const HeaderList& inbound, std::string_view key,
                                     std::string_view style, const AnthropicCfg& anthropic,
                                     std::string_view ttl) {
    upstream_.enqueue(ScriptedResponse::json(200, "{}"));
    UpstreamRequest request;
    request.url = upstream_.url() + "/v1/messages";
    request.add_header("content-type", "application/json");
    request.body = "{}";
    copy_client_headers(request, inbound);
    set_upstream_auth_headers(request, inbound, key, style, anthropic, write_ttl_from(ttl));
    auto sent = client_->send_blocking(std::move(request));
    if (!sent) return sent.error();
    const auto seen = upstream_.requests();
    if (seen.empty()) return Error{"upstream saw nothing"};
    return seen.back();
  }

  TestUpstream upstream_;
  HttpClientHandle client_ = build_http_client(ProxyCfg{});
};

TEST_F(UpstreamHeadersTest, PassesOnTheFifteenClientHeadersTrimmedInOrderAndNothingElse) {
  HeaderList inbound;
  // Reverse order and mixed case on the way in; the upstream gets the table order.
  for (auto it = kPassedOn.rbegin(); it != kPassedOn.rend(); ++it) {
    std::string name = *it;
    name[0] = static_cast<char>(std::toupper(name[0]));
    inbound.emplace_back(name, "  value-" + *it + "\t");
  }
  inbound.emplace_back("accept-encoding", "gzip, br");
  inbound.emplace_back("cookie", "session=1");
  inbound.emplace_back("x-app", "cli");
  inbound.emplace_back("anthropic-dangerous-direct-browser-access", "true");
  auto seen = round_trip(inbound, "k", "chat", AnthropicCfg{}, "");
  ASSERT_TRUE(seen.ok()) << seen.error_message();

  std::vector<std::string> order;
  for (const auto& [name, value] : seen->headers) {
    for (const auto& passed : kPassedOn) {
      if (header_name_equals(name, passed)) {
        order.push_back(passed);
        EXPECT_EQ(value, "value-" + passed);
      }
    }
  }
  EXPECT_EQ(order, kPassedOn);
  for (std::string_view absent : {"accept-encoding", "cookie", "x-app",
                                  "anthropic-dangerous-direct-browser-access"}) {
    EXPECT_FALSE(seen->header(absent)) << absent;
  }
}

TEST_F(UpstreamHeadersTest, DropsUnreadableOrEmptyClientHeaders) {
  const HeaderList inbound = {{"openai-project", "  p1  "},
                              {"openai-organization", "org\xC3\xA9"},
                              {"x-title", "   "},
                              {"x-request-id", "first"},
                              {"x-request-id", "second"},
                              // The first line of a name decides, even when it is unreadable.
                              {"x-client-request-id", "bad\x01"},
                              {"X-Client-Request-Id", "good"},
                              // Near misses of passed-on names.
                              {"x-titles", "t"},
                              {"openai-projectx", "p"},
                              {"x-stainless-o", "o"}};
  auto seen = round_trip(inbound, "", "chat", AnthropicCfg{}, "");
  ASSERT_TRUE(seen.ok()) << seen.error_message();
  EXPECT_EQ(seen->header("openai-project"), "p1");
  EXPECT_FALSE(seen->header("openai-organization"));
  EXPECT_FALSE(seen->header("x-title"));
  EXPECT_EQ(seen->header("x-request-id"), "first");
  EXPECT_FALSE(seen->header("x-client-request-id"));
  for (const char* absent : {"x-titles", "openai-projectx", "x-stainless-o", "x-stainless-os"}) {
    EXPECT_FALSE(seen->header(absent)) << absent;
  }
}

struct AuthCase {
  std::string name;
  HeaderList inbound;
  std::string key;
  std::string style;
  AnthropicCfg anthropic;
  std::string ttl;
  // Expected value per header; nullopt means the header must be absent.
  std::vector<std::pair<std::string, std::optional<std::string>>> expected;
};

AnthropicCfg anthropic_with(bool cache_control, std::string beta) {
  AnthropicCfg cfg;
  cfg.cache_control = cache_control;
  cfg.ttl_beta = std::move(beta);
  return cfg;
}

TEST_F(UpstreamHeadersTest, CredentialsPerStyle) {
  using Expect = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const std::string beta = "extended-cache-ttl-2025-04-11";
  const std::vector<AuthCase> cases = {
      {"chat, route key wins over the client's",
       {{"authorization", "Bearer client"}}, "route", "chat", {}, "",
       Expect{{"authorization", "Bearer route"}, {"x-api-key", {}}, {"anthropic-version", {}}}},
      {"responses, client key passed on as sent",
       {{"Authorization", "Bearer  sk-client "}}, "", "responses", {}, "",
       Expect{{"authorization", "Bearer  sk-client"}}},  // the server trims trailing blanks
      {"chat, bearer null in any case is a placeholder",
       {{"authorization", "BeArEr NuLl"}}, "", "chat", {}, "",
       Expect{{"authorization", {}}}},
      {"chat, bearer none", {{"authorization", " bearer none "}}, "", "chat", {}, "",
       Expect{{"authorization", {}}}},
      {"chat, bare bearer", {{"authorization", "Bearer"}}, "", "chat", {}, "",
       Expect{{"authorization", {}}}},
      {"chat, no client credentials", {}, "", "chat", {}, "", Expect{{"authorization", {}}}},
      {"chat, key that is no header value", {}, "bad\nkey", "chat", {}, "",
       Expect{{"authorization", {}}}},
      {"chat, client x-api-key is not passed on", {{"x-api-key", "k"}}, "", "chat", {}, "",
       Expect{{"x-api-key", {}}, {"authorization", {}}}},
      {"anthropic, route key ignores client credentials",
       {{"x-api-key", "client"}, {"authorization", "Bearer client2"}}, "route", "anthropic", {},
       "", Expect{{"x-api-key", "route"}, {"authorization", "Bearer route"},
                  {"anthropic-version", "2023-06-01"}, {"anthropic-beta", {}}}},
      {"anthropic, client bearer with blanks becomes both headers",
       {{"authorization", "Bearer  sk-ant-1 "}}, "", "anthropic", {}, "",
       Expect{{"x-api-key", "sk-ant-1"}, {"authorization", "Bearer sk-ant-1"}}},
      {"anthropic, client x-api-key first",
       {{"authorization", "Bearer other"}, {"x-api-key", " k1 "}}, "", "anthropic", {}, "",
       Expect{{"x-api-key", "k1"}, {"authorization", "Bearer k1"}}},
      {"anthropic, basic authorization gives no key",
       {{"authorization", "Basic abc"}}, "", "anthropic", {}, "",
       Expect{{"x-api-key", {}}, {"authorization", {}}}},
      {"anthropic, client version kept",
       {{"anthropic-version", " 2024-01-01 "}}, "k", "anthropic", {}, "",
       Expect{{"anthropic-version", "2024-01-01"}}},
      {"anthropic, 1h TTL adds the configured beta", {}, "k", "anthropic",
       anthropic_with(true, beta), " 1H ", Expect{{"anthropic-beta", beta}}},
      {"anthropic, 1h TTL appends to the client's list",
       {{"anthropic-beta", "tools-2024"}}, "k", "anthropic", anthropic_with(true, beta), "1h",
       Expect{{"anthropic-beta", "tools-2024," + beta}}},
      {"anthropic, client list already holds the beta",
       {{"anthropic-beta", "other-1," + beta}}, "k", "anthropic", anthropic_with(true, beta),
       "1h", Expect{{"anthropic-beta", "other-1," + beta}}},
      {"anthropic, 5m TTL keeps only the client's list",
       {{"anthropic-beta", "tools-2024"}}, "k", "anthropic", anthropic_with(true, beta), "5m",
       Expect{{"anthropic-beta", "tools-2024"}}},
      {"anthropic, 5m TTL and no client list", {}, "k", "anthropic",
       anthropic_with(true, beta), "5m", Expect{{"anthropic-beta", {}}}},
      {"anthropic, cache markers off", {}, "k", "anthropic", anthropic_with(false, beta), "1h",
       Expect{{"anthropic-beta", {}}}},
      {"anthropic, TTL and beta trimmed of any white space", {}, "k", "anthropic",
       anthropic_with(true, "\u3000" + beta + "\n"), "\t1h\n", Expect{{"anthropic-beta", beta}}},
      {"anthropic, blank configured beta", {}, "k", "anthropic", anthropic_with(true, "  "),
       "1h", Expect{{"anthropic-beta", {}}}},
      {"Anthropic in another case is not the anthropic style",
       {{"x-api-key", "client"}}, "k", "Anthropic", {}, "",
       Expect{{"authorization", "Bearer k"}, {"x-api-key", {}}, {"anthropic-version", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = round_trip(c.inbound, c.key, c.style, c.anthropic, c.ttl);
    ASSERT_TRUE(seen.ok()) << seen.error_message();
    for (const auto& [header, value] : c.expected) {
      auto actual = seen->header(header);
      if (value) {
        EXPECT_EQ(actual.value_or("<absent>"), *value) << header;
      } else {
        EXPECT_FALSE(actual) << header << ": " << actual.value_or("");
      }
    }
  }
}

TEST_F(UpstreamHeadersTest, AnthropicKeyThatIsNoHeaderValueFailsBeforeSending) {
  UpstreamRequest request;
  request.url = upstream_.url() + "/v1/messages";
  set_upstream_auth_headers(request, {}, "key\r\nx-injected: 1", "anthropic", AnthropicCfg{},
                            WriteTtl::five_minutes);
  ASSERT_TRUE(request.build_error);
  EXPECT_EQ(request.build_error->find("key\r\n"), std::string::npos);  // no secret in the text
  auto sent = client_->send_blocking(std::move(request));
  EXPECT_FALSE(sent.ok());
  EXPECT_EQ(upstream_.connections_opened(), 0u);
}

}  // namespace
}  // namespace tolvane
