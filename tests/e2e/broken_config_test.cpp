// A configuration file that exists but does not read must not send anything anywhere: the
// defaults that stand in for it name a public provider the user never chose. The real program
// runs in a network namespace of the test's own, since the defaults listen on the default
// port; two test upstreams stand for the provider and the global upstream the broken file
// names, and neither may hear from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "support/net_namespace.hpp"
#include "support/raw_http.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using json = Json;
using testing::make_request;
using testing::raw_request;

constexpr std::uint16_t kDefaultPort = 8787;

struct Exchange {
  int status = 0;
  json body;
};

Exchange exchange(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::string& body = "") {
  const auto answer = raw_request(
      port, make_request(method, target,
                         {{"content-type", "application/json"},
                          {"authorization", "Bearer sk-client-own"}},
                         body));
  if (!answer) return {};
  auto parsed = parse_json(answer->body);
  return {answer->status, parsed.ok() ? parsed.value() : json()};
}

json config_naming(const TestUpstream& provider, const TestUpstream& global) {
  json config = provider_config(provider.url(), {"m1"});
  config["upstream"] = {{"base_url", global.url()}, {"api_key", "sk-global"}};
  return config;
}

struct BrokenFileCase {
  std::string name;
  // Turns a good configuration text into a broken one.
  std::function<std::string(json)> break_it;
  std::string error_text;  // in the log line and in every refusal
};

class BrokenConfiguration : public ::testing::TestWithParam<BrokenFileCase> {};

TEST_P(BrokenConfiguration, NothingIsForwardedHealthSaysWhyAndTheFixedFileServes) {
  std::string why;
  const bool ran = run_in_network_namespace({}, [&] {
    TestUpstream provider;
    TestUpstream global;
    for (TestUpstream* up : {&provider, &global}) {
      up->set_fallback([](const RecordedRequest&) {
        return ScriptedResponse::json(
            200, R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})");
      });
    }
    const json good = config_naming(provider, global);
    {
      GatewayOptions options;
      options.config_text = GetParam().break_it(good);
      options.listen_port = kDefaultPort;  // the defaults listen there
      Gateway gateway(json(), options);
      const std::string file = gateway.config_path().string();

      const std::vector<std::pair<std::string, std::string>> requests = {
          {"/v1/chat/completions", R"({"model":"m1","messages":[{"role":"user","content":"x"}]})"},
          {"/v1/messages",
           R"({"model":"m1","max_tokens":5,"messages":[{"role":"user","content":"x"}]})"},
          {"/v1/responses", R"({"model":"m1","input":"x"})"},
          {"/v1/messages/count_tokens", R"({"model":"m1","messages":[]})"},
          {"/v1/embeddings", R"({"model":"m1","input":"x"})"},
      };
      for (const auto& [path, body] : requests) {
        SCOPED_TRACE(path);
        const Exchange answer = exchange(kDefaultPort, "POST", path, body);
        EXPECT_EQ(answer.status, 503);
        const std::string message = answer.body["error"]["message"].get<std::string>();
        EXPECT_NE(message.find(file), std::string::npos) << message;
        EXPECT_NE(message.find(GetParam().error_text), std::string::npos) << message;
      }
      // Pass-through with another method, and the model list, which would pass through too.
      EXPECT_EQ(exchange(kDefaultPort, "GET", "/v1/files").status, 503);
      (void)exchange(kDefaultPort, "GET", "/v1/models");

      const Exchange health = exchange(kDefaultPort, "GET", "/health");
      EXPECT_EQ(health.status, 200);
      EXPECT_EQ(health.body["config_error"]["file"], file);
      EXPECT_NE(health.body["config_error"]["error"].get<std::string>().find(GetParam().error_text),
                std::string::npos)
          << health.body.dump();
      EXPECT_EQ(provider.request_count(), 0u);
      EXPECT_EQ(global.request_count(), 0u);
      EXPECT_TRUE(gateway.wait_for_log(GetParam().error_text)) << gateway.log();
      EXPECT_EQ(gateway.log().find("配置文件不存在"), std::string::npos) << gateway.log();
    }
    // The same settings in a file that reads are served as always.
    Gateway fixed(good);
    const Exchange answer = exchange(fixed.port(), "POST", "/v1/chat/completions",
                                     R"({"model":"m1","messages":[{"role":"user","content":"x"}]})");
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(provider.request_count(), 1u);
    EXPECT_FALSE(exchange(fixed.port(), "GET", "/health").body.contains("config_error"));
  }, &why);
  if (!ran) GTEST_SKIP() << "no network namespace: " << why;
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenConfiguration,
    ::testing::Values(
        BrokenFileCase{"negative_number",
                       [](json config) {
                         config["cache"]["max_conversations"] = -1;
                         return write_json_pretty(config);
                       },
                       "配置字段解析失败，使用默认配置"},
        BrokenFileCase{"not_json",
                       [](json config) { return write_json_pretty(config).substr(0, 40); },
                       "配置读取失败，使用默认配置"}),
    [](const auto& info) { return info.param.name; });

TEST(FirstStart, WithoutAFileTheDefaultsAreWrittenAndServeAsBefore) {
  std::string why;
  const bool ran = run_in_network_namespace({}, [&] {
    GatewayOptions options;
    options.write_config = false;
    options.listen_port = kDefaultPort;
    Gateway gateway(json(), options);
    EXPECT_TRUE(gateway.wait_for_log("配置文件不存在，已按默认配置生成：" +
                                     gateway.config_path().string()))
        << gateway.log();
    EXPECT_TRUE(std::filesystem::exists(gateway.config_path().parent_path() / ".config"));
    EXPECT_FALSE(exchange(kDefaultPort, "GET", "/health").body.contains("config_error"));
    // The defaults name no usable upstream: the pass-through says so, as it always did.
    const Exchange answer = exchange(kDefaultPort, "GET", "/v1/files");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body["error"]["message"],
              "尚未配置任何供应商或上游地址，请先在 Tolvane 面板添加供应商");
  }, &why);
  if (!ran) GTEST_SKIP() << "no network namespace: " << why;
}

TEST(FirstStart, ADefaultFileThatCannotBeWrittenIsNotAnnouncedAsWritten) {
  std::string why;
  const bool ran = run_in_network_namespace({}, [&] {
    GatewayOptions options;
    options.write_config = false;
    options.listen_port = kDefaultPort;
    // A plain file where the configuration's folder should be: nothing can be written there.
    options.config_name = "blocker/config.json";
    options.prepare = [](const std::filesystem::path& home, const std::filesystem::path&) {
      std::ofstream(home / "blocker") << "not a folder";
    };
    Gateway gateway(json(), options);
    EXPECT_TRUE(gateway.wait_for_log("未找到配置且写入默认配置失败")) << gateway.log();
    EXPECT_EQ(gateway.log().find("配置文件不存在，已按默认配置生成"), std::string::npos)
        << gateway.log();
  }, &why);
  if (!ran) GTEST_SKIP() << "no network namespace: " << why;
}

}  // namespace
}  // namespace tolvane
