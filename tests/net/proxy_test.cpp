// The outbound proxy settings, observed through a real tinyproxy and the test upstream.
#include <gtest/gtest.h>

#include <cstdlib>

#include "net/curl_engine.hpp"
#include "net/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/test_upstream.hpp"
#include "support/tinyproxy.hpp"

namespace tolvane {
namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup)";
    proxy_ = std::make_unique<TinyProxy>();
  }

  // Sends one request to a fresh upstream and tells whether it came through the proxy.
  bool went_through_proxy(const HttpClient& client) {
    TestUpstream upstream_;
    upstream_.enqueue(ScriptedResponse::json(200, R"({"ok":true})"));
    UpstreamRequest request;
    request.method = "GET";
    request.url = upstream_.url() + "/v1/models";
    auto response = client.send_blocking(std::move(request));
    EXPECT_TRUE(response.ok()) << response.error_message();
    if (!response) return false;
    auto body = response->read_all_blocking();
    EXPECT_TRUE(body.ok());
    EXPECT_EQ(response->status(), 200);
    const auto seen = upstream_.requests();
    EXPECT_EQ(seen.size(), 1u);
    if (seen.empty()) return false;
    const auto via = seen.back().header("via");
    return via && via->find("tinyproxy") != std::string_view::npos;
  }

  std::unique_ptr<TinyProxy> proxy_;
};

TEST_F(ProxyTest, RequestReachesTheUpstreamThroughTheProxy) {
  auto client = build_http_client(ProxyCfg{true, proxy_->url(), ""});
  EXPECT_EQ(client->proxy_route().mode, ProxyRoute::Mode::proxy);
  EXPECT_TRUE(went_through_proxy(*client));
}

TEST_F(ProxyTest, RequestsTakeTheirOwnClientsRouteOnHandlesKeptFromOthers) {
  // One after another, so each request takes the handle the one before it gave back.
  auto proxied = build_http_client(ProxyCfg{true, proxy_->url(), ""});
  auto direct = build_http_client(ProxyCfg{});
  auto excluded = build_http_client(ProxyCfg{true, proxy_->url(), "127.0.0.1"});
  struct Case {
    const char* name;
    const HttpClient* client;
    bool via_proxy;
  };
  const std::vector<Case> cases = {
      {"proxied", proxied.get(), true},     {"direct after proxied", direct.get(), false},
      {"direct again", direct.get(), false}, {"proxied after direct", proxied.get(), true},
      {"proxied again", proxied.get(), true}, {"excluded host", excluded.get(), false},
      {"proxied after the exclusion", proxied.get(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(went_through_proxy(*c.client), c.via_proxy);
  }
}

TEST_F(ProxyTest, HostInNoProxyGoesDirect) {
  for (const std::string no_proxy : {"127.0.0.1", " localhost, 127.0.0.1 ,::1 ", "127.0.0.0/8"}) {
    SCOPED_TRACE(no_proxy);
    auto client = build_http_client(ProxyCfg{true, proxy_->url(), no_proxy});
    EXPECT_FALSE(went_through_proxy(*client));
  }
}

TEST_F(ProxyTest, DisabledProxyIsIgnored) {
  auto client = build_http_client(ProxyCfg{false, proxy_->url(), ""});
  EXPECT_EQ(client->proxy_route().mode, ProxyRoute::Mode::direct);
  EXPECT_FALSE(went_through_proxy(*client));
}

TEST_F(ProxyTest, InvalidProxyUrlWarnsAndGoesDirect) {
  LogCapture log;
  auto client = build_http_client(ProxyCfg{true, "ftp://alice:s3cret@127.0.0.1:1", ""});
  EXPECT_EQ(client->proxy_route().mode, ProxyRoute::Mode::direct);
  bool warned = false;
  for (const auto& line : log.lines()) {
    if (line.find("| WARNING | 代理地址无效，按直连处理: ") != std::string::npos) warned = true;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
  EXPECT_TRUE(warned);
  EXPECT_FALSE(went_through_proxy(*client));
}

TEST_F(ProxyTest, DisabledProxyWithAnInvalidUrlIsIgnoredSilently) {
  LogCapture log;
  auto client = build_http_client(ProxyCfg{false, "not a url at all", ""});
  EXPECT_EQ(client->proxy_route().mode, ProxyRoute::Mode::direct);
  EXPECT_FALSE(log.contains("代理地址无效"));
  EXPECT_FALSE(went_through_proxy(*client));
}

TEST_F(ProxyTest, EnvironmentProxyIsIgnoredWhenTheSettingsSayDirect) {
  ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.set(name, proxy_->url());
  }
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  auto client = build_http_client(ProxyCfg{});
  EXPECT_FALSE(went_through_proxy(*client));

  // The same environment does reach a client that follows the library's defaults, so the
  // check above is meaningful.
  auto engine = CurlEngine::create();
  ASSERT_TRUE(engine.ok());
  HttpClient system_client(engine.value(), ProxyRoute{ProxyRoute::Mode::system, "", ""});
  EXPECT_TRUE(went_through_proxy(system_client));
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

int g_engine_failures_left = 0;

Result<std::shared_ptr<CurlEngine>> flaky_engine() {
  if (g_engine_failures_left > 0) {
    --g_engine_failures_left;
    return Error{"no threads left"};
  }
  return CurlEngine::create();
}

TEST(BuildHttpClient, UnbuildableClientFallsBackToTheLibraryDefaults) {
  LogCapture log;
  g_engine_failures_left = 1;
  auto client = build_http_client(ProxyCfg{true, "http://127.0.0.1:3128", ""}, &flaky_engine);
  EXPECT_TRUE(log.has("WARNING", "HTTP 客户端创建失败，改用默认客户端: no threads left"));
  EXPECT_EQ(client->proxy_route().mode, ProxyRoute::Mode::system);

  TestUpstream upstream;
  upstream.enqueue(ScriptedResponse::json(200, "{}"));
  UpstreamRequest request;
  request.url = upstream.url() + "/x";
  ScopedEnv env;
  env.set("no_proxy", "127.0.0.1");  // whatever the machine's proxy variables say
  EXPECT_TRUE(client->send_blocking(std::move(request)).ok());
}

TEST(BuildHttpClient, ClientThatCannotBeBuiltAtAllFailsEveryRequest) {
  LogCapture log;
  g_engine_failures_left = 2;
  auto client = build_http_client(ProxyCfg{}, &flaky_engine);
  ASSERT_NE(client, nullptr);
  UpstreamRequest request;
  request.url = "http://127.0.0.1:1/x";
  auto sent = client->send_blocking(std::move(request));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error_message(), "no threads left");
}

}  // namespace
}  // namespace tolvane
