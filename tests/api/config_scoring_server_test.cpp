// A running local scoring server (the stand-in llama-server as a real child) is stopped by a
// configuration change of its program, model or port, and left alone by any other change.
#include <gtest/gtest.h>

#include <signal.h>

#include "api/running_scoring_server.hpp"
#include "support/case_name.hpp"

namespace tolvane {
namespace {

using testing::RunningScoringServer;
using testing::SettingsService;

struct ScoringChangeCase {
  std::string label;
  Json llm;  // the change to compression.llm; null: a change of another section
  bool stops;
};

class ScoringServerChange : public ::testing::TestWithParam<ScoringChangeCase> {};

TEST_P(ScoringServerChange, StopsTheRunningServerOnlyWhenItsSettingsChange) {
  const ScoringChangeCase& c = GetParam();
  RunningScoringServer running("tolvane-scoring", Json::object());
  SettingsService& service = running.service();
  LlmScorerState& scorer = running.scorer();
  const int pid = running.pid();
  ASSERT_GT(pid, 0);

  const Json body = c.llm.is_null() ? Json{{"fallback", {{"retries", 2}}}}
                                    : Json{{"compression", {{"llm", c.llm}}}};
  auto [status, report] = service.post("/api/config/import", body);
  ASSERT_EQ(status, 200) << report;
  const Json rebuilt = report["rebuilt"];
  EXPECT_EQ(std::find(rebuilt.begin(), rebuilt.end(), "llm-server") != rebuilt.end(), c.stops) << rebuilt;
  if (c.stops) {
    EXPECT_FALSE(llama_server_running(scorer.server));
    // Closed and reaped: the process is gone.
    EXPECT_EQ(::kill(pid, 0), -1);
  } else {
    EXPECT_TRUE(llama_server_running(scorer.server));
    EXPECT_EQ(test::scoring_child_pid(scorer), pid);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ScoringServerChange,
    ::testing::Values(ScoringChangeCase{"port", {{"port", 1}}, true},
                      ScoringChangeCase{"model", {{"model_path", "/opt/none/other.gguf"}}, true},
                      ScoringChangeCase{"program", {{"server_bin", "/opt/none/llama-server"}}, true},
                      ScoringChangeCase{"other extraction setting", {{"rate", 0.5}}, false},
                      ScoringChangeCase{"another section", nullptr, false}),
    [](const auto& info) { return testing::case_name(info.param.label); });

}  // namespace
}  // namespace tolvane
