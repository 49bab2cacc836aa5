// Settings far outside any sane range (counts near 2^63, durations at the 64-bit limit) are
// accepted by the configuration reader; the real program must still answer every request, its
// long ones included, instead of wrapping a sum in the compressor and answering 500.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "e2e/forward_gateway.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using json = Json;

constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;
constexpr std::uint64_t kMax64 = ~std::uint64_t{0};

std::string numbered(const std::string& stem, int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) {
    if (!out.empty()) out += "\n";
    out += stem + " row " + std::to_string(i) + " of the listing";
  }
  return out;
}

// Four messages: a long listing early (lossy compression may take it), then a message that
// repeats a block of it (block de-duplication may take that), then the last two.
json long_chat_request() {
  return {{"model", "m1"},
          {"messages",
           json::array({{{"role", "user"}, {"content", "List the files."}},
                        {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", numbered("file", 0, 300)}},
                        {{"role", "user"}, {"content", "Again:\n" + numbered("file", 100, 160)}},
                        {{"role", "assistant"}, {"content", "Listed."}},
                        {{"role", "user"}, {"content", "Thanks."}}})}};
}

struct HostileCase {
  std::string name;
  std::function<void(json&)> edit;
};

class HostileSettings : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileSettings, LongRequestsStillGoThrough) {
  TestUpstream up;
  up.set_fallback([](const RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})");
  });
  json config = provider_config(up.url(), {"m1"});
  GetParam().edit(config);
  Gateway gateway(config);

  // Two turns: the second continues the stored conversation.
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    const GatewayAnswer answer = gateway.post("/v1/chat/completions", long_chat_request().dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    ASSERT_EQ(up.request_count(), static_cast<std::size_t>(turn + 1));
    const std::string sent = up.requests().back().body;
    EXPECT_NE(sent.find("file row 150 of the listing"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Range, HostileSettings,
    ::testing::Values(
        HostileCase{"dedup_block_lines_two_to_the_63",
                    [](json& c) { c["compression"]["dedup"]["block_min_lines"] = kTwoTo63; }},
        HostileCase{"dedup_block_lines_largest",
                    [](json& c) { c["compression"]["dedup"]["block_min_lines"] = kMax64; }},
        HostileCase{"list_window_near_two_to_the_63",
                    [](json& c) {
                      c["compression"]["list_head"] = kTwoTo63 - 10;
                      c["compression"]["list_tail"] = kTwoTo63 - 10;
                      c["compression"]["list_budget_chars"] = 10;
                    }},
        HostileCase{"custom_rule_counts_largest",
                    [](json& c) {
                      c["rules"]["custom"] = json::array(
                          {{{"name", "files"}, {"trigger", "(?m)^file row"}, {"strip", "^file"},
                            {"keep_first_n", kMax64}, {"keep_last_n", kMax64},
                            {"max_body_lines", kMax64}, {"min_lines", 1}}});
                    }},
        HostileCase{"cache_durations_and_counts_largest",
                    [](json& c) {
                      c["cache"]["conversation_ttl_s"] = kMax64;
                      c["cache"]["seal_idle_s"] = kMax64;
                      c["cache"]["max_conversations"] = kMax64;
                      c["cache"]["seal_payback_turns"] = kMax64;
                      c["cache"]["seal_policy"] = "immediate";
                      c["cache"]["anthropic"]["ttl_upgrade_gap_s"] = kMax64;
                    }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
