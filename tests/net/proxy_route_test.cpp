#include <gtest/gtest.h>

#include "net/proxy_route.hpp"

namespace tolvane {
namespace {

struct ProxyCase {
  std::string input;
  bool ok;
  std::string normalised;  // when ok
};

TEST(ParseProxyUrl, Table) {
  const std::vector<ProxyCase> cases = {
      {"http://127.0.0.1:3128", true, "http://127.0.0.1:3128"},
      {"127.0.0.1:3128", true, "http://127.0.0.1:3128"},
      {"localhost:8080", true, "http://localhost:8080"},
      {"HTTP://Proxy.example:80", true, "http://Proxy.example:80"},
      {"https://proxy.example", true, "https://proxy.example"},
      {"socks5h://127.0.0.1:1080", true, "socks5h://127.0.0.1:1080"},
      {"socks4a://127.0.0.1:1080", true, "socks4a://127.0.0.1:1080"},
      {"http://user:p%40ss@proxy.example:3128", true, "http://user:p%40ss@proxy.example:3128"},
      {"http://[::1]:3128", true, "http://[::1]:3128"},
      {"ftp://proxy.example:21", false, ""},
      {"file:///etc/passwd", false, ""},
      {"http://", false, ""},
      {"not a url", false, ""},
      {"http://proxy example:80", false, ""},
      {"http://proxy.example:99999", false, ""},
      {"http://proxy.example:0", false, ""},
      {"://nothing", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_proxy_url(c.input);
    EXPECT_EQ(parsed.ok(), c.ok) << c.input;
    if (parsed && c.ok) {
      EXPECT_EQ(parsed.value(), c.normalised) << c.input;
    }
  }
}

TEST(ParseProxyUrl, ErrorNeverShowsThePassword) {
  auto parsed = parse_proxy_url("ftp://alice:s3cret@proxy.example:21");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error_message().find("s3cret"), std::string::npos) << parsed.error_message();
  EXPECT_NE(parsed.error_message().find("alice:***@proxy.example"), std::string::npos);
}

TEST(RedactUrlPassword, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:p@h:1/x", "http://u:***@h:1/x"},
      {"http://u@h:1", "http://u@h:1"},
      {"http://h:1/a@b", "http://h:1/a@b"},  // "@" outside the authority
      {"u:pw@h", "u:***@h"},
      {"socks5://u:p:q@h", "socks5://u:***@h"},
      {"http://h", "http://h"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_url_password(input), expected);
}

TEST(ProxyRouteFor, DirectUnlessEnabledWithAUrl) {
  struct Case {
    ProxyCfg cfg;
    ProxyRoute::Mode mode;
    std::string url;
    std::string no_proxy;
  };
  const std::vector<Case> cases = {
      {{false, "http://127.0.0.1:3128", "localhost"}, ProxyRoute::Mode::direct, "", ""},
      {{true, "   ", "localhost"}, ProxyRoute::Mode::direct, "", ""},
      {{true, " http://127.0.0.1:3128 ", " a.example, 10.0.0.0/8 "},
       ProxyRoute::Mode::proxy, "http://127.0.0.1:3128", "a.example, 10.0.0.0/8"},
      {{true, "http://127.0.0.1:3128", "  "}, ProxyRoute::Mode::proxy, "http://127.0.0.1:3128",
       ""},
  };
  for (const auto& c : cases) {
    auto route = proxy_route_for(c.cfg);
    ASSERT_TRUE(route.ok());
    EXPECT_EQ(route->mode, c.mode);
    EXPECT_EQ(route->url, c.url);
    EXPECT_EQ(route->no_proxy, c.no_proxy);
  }
  EXPECT_FALSE(proxy_route_for({true, "ftp://x", ""}).ok());
}

}  // namespace
}  // namespace tolvane
