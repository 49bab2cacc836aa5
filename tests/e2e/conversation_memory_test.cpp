// Long conversations cannot grow the program without end: thirty distinct conversations of
// about 2 MB of small blocks each go through the real program; its conversation store keeps
// within its byte budget by dropping the least recently used ones, which its drop records
// show with reason "memory", while every request is answered. The resident size before and
// after is reported (measured, not asserted).
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>

#include "e2e/forward_gateway.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using json = Json;

long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// About 2 MB of JSON: twenty user turns of small text blocks, distinct per conversation.
json long_conversation(int number) {
  json messages = json::array();
  for (int turn = 0; turn < 20; ++turn) {
    json blocks = json::array();
    for (int block = 0; block < 1700; ++block) {
      blocks.push_back({{"type", "text"},
                        {"text", "conversation " + std::to_string(number) + " turn " +
                                     std::to_string(turn) + " block " + std::to_string(block)}});
    }
    messages.push_back({{"role", "user"}, {"content", std::move(blocks)}});
    messages.push_back({{"role", "assistant"}, {"content", "noted " + std::to_string(turn)}});
  }
  messages.push_back({{"role", "user"}, {"content", "summarise"}});
  return {{"model", "m1"}, {"messages", std::move(messages)}};
}

TEST(ConversationMemory, ThirtyLongConversationsStayWithinTheStoreBudget) {
  TestUpstream up;
  up.set_fallback([](const RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})");
  });
  Gateway gateway(provider_config(up.url(), {"m1"}));
  const long rss_before = resident_kb(gateway.pid());

  constexpr int kConversations = 30;
  for (int i = 0; i < kConversations; ++i) {
    const std::string body = long_conversation(i).dump();
    ASSERT_LT(body.size(), 2097152u);
    ASSERT_GT(body.size(), 1800000u);
    const GatewayAnswer answer = gateway.post("/v1/chat/completions", body);
    ASSERT_EQ(answer.status, 200) << i << ": " << answer.body;
  }
  const long rss_after = resident_kb(gateway.pid());
  EXPECT_EQ(up.request_count(), static_cast<std::size_t>(kConversations));

  const json engine = gateway.get("/cache_diagnose").json()["engine"];
  const std::uint64_t kept = engine["conversations"].get<std::uint64_t>();
  EXPECT_LT(kept, static_cast<std::uint64_t>(kConversations));
  EXPECT_GE(kept, 1u);
  std::uint64_t memory_drops = 0;
  for (const json& drop : engine["recent_drops"]) {
    if (drop["reason"] != "memory") continue;
    ++memory_drops;
    EXPECT_EQ(drop["budget"], 32u * 1024 * 1024);
    EXPECT_GT(drop["bytes"].get<std::uint64_t>(), 1000000u);
    EXPECT_EQ(drop["messages"], 41);
    EXPECT_EQ(drop["model"], "m1");
  }
  EXPECT_EQ(memory_drops + kept, static_cast<std::uint64_t>(kConversations));

  std::cout << "conversation store load: RSS kB before " << rss_before << ", after "
            << kConversations << " conversations " << rss_after << "; conversations kept "
            << kept << ", dropped for memory " << memory_drops << "\n";
  ::testing::Test::RecordProperty("rss_kb_before", std::to_string(rss_before));
  ::testing::Test::RecordProperty("rss_kb_after", std::to_string(rss_after));
}

}  // namespace
}  // namespace tolvane
