// The scoring server's lifecycle with the stand-in llama-server as the real child process.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>

#include "compress/llama_server.hpp"
#include "compress/llm_test_support.hpp"
#include "compress/model_scoring.hpp"
#include "compress/scoring_process.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/test_runtime.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Member order matters. The model file is written into dir, the state takes its clock from clock,
// and cfg reads the model path, so each must be declared after what it uses. Destruction runs in
// reverse, so the fixture lets go of the state while the clock, the runtime and the folder still
// exist.
struct LocalServer : ::testing::Test {
  TempDir dir;
  TestRuntime runtime;
  test::MovableClock clock;
  std::shared_ptr<LlmScorerState> state = std::make_shared<LlmScorerState>(clock.clock());
  HttpClientHandle client = build_http_client(ProxyCfg{});
  std::filesystem::path model = test::write_stand_in_model(dir, Json{{"load_ms", 300}});
  // Two slots and three threads give a context of 4096 x 2 = 8192, the figure expected in the log
  // line and in the child's arguments. Changing either value here means changing those
  // expectations too.
  LlmCfg cfg = [this] {
    LlmCfg c;
    c.enabled = true;
    c.server_bin = TOLVANE_STAND_IN_LLAMA;
    c.model_path = model.string();
    c.port = static_cast<std::uint16_t>(free_loopback_port());
    c.concurrency = 2;
    c.threads = 3;
    return c;
  }();

  // This makes a single attempt and does not wait for readiness: while the model loads, the answer
  // is the llm-warming error.
  Result<std::string> ensure() { return runtime.run(ensure_llama_server(*state, cfg, client)); }

  // Asks until the server is ready, a second apart as the probe spacing wants.
  Result<std::string> ensure_until_ready() {
    // The limit of 20 s runs on the real clock because the child loads in real time. The movable
    // clock could not bound the wait, since the loop itself pushes it forward.
    const auto end = std::chrono::steady_clock::now() + 20s;
    Result<std::string> last = ensure();
    // Only the warming answer is worth another try; any other error is returned at once, so a
    // failed launch does not use up the 20 s.
    while (!last && last.error_message() == kLlmWarming && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      clock.advance(1s);
      last = ensure();
    }
    return last;
  }

  // The child handle is read under its mutex, as other code may replace it at the same time. The
  // result is -1 when there is no child, so tests can also use it to check that none was started.
  int child_pid() {
    std::lock_guard lock(state->server.child_mutex);
    return state->server.child ? state->server.child->pid() : -1;
  }
};

// One server is followed through its whole life: launch, refused calls while loading, one warm-up,
// scoring, and a stop that clears the warmed flag.
TEST_F(LocalServer, StartsOnceWarmsUpThenScores) {
  LogCapture log;
  auto first = ensure();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error_message(), "llm-warming");
  EXPECT_TRUE(log.has("INFO", "LLM: 启动 llama-server 端口=" + std::to_string(cfg.port) +
                                  " 模型=stand-in.gguf ctx=8192（4096×2 槽） 线程=3"));
  EXPECT_TRUE(log.has("INFO", "LLM: 模型加载中，本次请求先用词法抽取，加载完成后自动接入"));
  const int pid = child_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(llama_server_running(state->server));

  // Within a second of a failed probe, no new probe.
  auto soon = ensure();
  EXPECT_EQ(soon.error_message(), "llm-warming");

  auto ready = ensure_until_ready();
  ASSERT_TRUE(ready) << ready.error_message();
  EXPECT_EQ(*ready, "http://127.0.0.1:" + std::to_string(cfg.port));
  EXPECT_TRUE(log.has("INFO", "LLM: 复用已在运行的 llama-server " + *ready));
  EXPECT_TRUE(log.contains("LLM: 预热完成 "));

  const auto runs = test::stand_in_runs(model);
  ASSERT_EQ(runs.size(), 1u) << "exactly one child";  // written before it listened
  EXPECT_EQ(runs[0]["pid"], pid);
  EXPECT_EQ(runs[0]["args"], Json({"--model", model.string(), "--host", "127.0.0.1", "--port",
                                   std::to_string(cfg.port), "--ctx-size", "8192", "--parallel", "2", "--threads",
                                   "3", "--no-webui"}));
  const Json stats = test::stand_in_stats(cfg.port);
  // The warm-up is counted apart from scoring: one warm-up and no completions before the first
  // chunk is sent, then one completion for each of the two chunks.
  EXPECT_EQ(stats["warmups"], 1);
  EXPECT_EQ(stats["completions"], 0);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto scores = runtime.run(score_chunks_with_model(deadline, state, *ready, cfg, client, "locate the needle",
                                                          {"a needle is here", "plain hay"}));
  // The score is not exactly a whole number, so it is rounded before it is compared with 9 for the
  // chunk sharing the word needle and 1 for the other.
  EXPECT_FLOAT_EQ(std::round(scores[0]), 9.0f);
  EXPECT_FLOAT_EQ(std::round(scores[1]), 1.0f);
  EXPECT_EQ(test::stand_in_stats(cfg.port)["completions"], 2);

  stop_llama_server(state->server);
  EXPECT_TRUE(test::process_gone(pid)) << "killed and reaped at once: no zombie";
  EXPECT_FALSE(llama_server_running(state->server));
  // The flag must fall with the server; if it stayed set, a newly started server would count as
  // warm before it had loaded.
  EXPECT_FALSE(state->server.warmed->load());
}

TEST_F(LocalServer, ProbsShapeScoresToo) {
  test::write_stand_in_model(dir, Json{{"shape", "probs"}});
  ASSERT_TRUE(ensure_until_ready());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto scores = runtime.run(score_chunks_with_model(deadline, state, "http://127.0.0.1:" + std::to_string(cfg.port),
                                                          cfg, client, "locate the needle", {"needle", "hay"}));
  EXPECT_GT(scores[0], 8.5f);
  EXPECT_LT(scores[1], 1.5f);
}

// The stand-in counts the scoring requests it holds at once (each answered after 150 ms).
TEST_F(LocalServer, ScoringRequestsInFlightNeverAboveTheLimit) {
  test::write_stand_in_model(dir, Json{{"delay_ms", 150}});
  auto ready = ensure_until_ready();
  ASSERT_TRUE(ready) << ready.error_message();
  struct Case {
    std::size_t concurrency;
    std::size_t limit;
  };
  // In rising order: the stand-in's figure is the most it ever held.
  for (const Case c : {Case{0, 1}, Case{3, 3}, Case{20, 8}}) {
    SCOPED_TRACE("concurrency " + std::to_string(c.concurrency));
    // The server is already running with 2 slots and is not restarted, so the limit seen here is
    // kept on the requesting side. It follows the same range as the slots: 0 becomes 1, 3 stays
    // and 20 becomes 8.
    cfg.concurrency = c.concurrency;
    std::vector<std::string> chunks;
    // Sixteen chunks are twice the highest limit, so there is more work than may be in flight at
    // once. The limit in the text keeps the chunks of one round different from those of another.
    for (int i = 0; i < 16; ++i) chunks.push_back("chunk " + std::to_string(i) + " of round " + std::to_string(c.limit));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const auto scores = runtime.run(score_chunks_with_model(deadline, state, *ready, cfg, client, "task", chunks));
    EXPECT_TRUE(std::all_of(scores.begin(), scores.end(), [](float s) { return std::isfinite(s); }));
    const Json stats = test::stand_in_stats(cfg.port);
    EXPECT_LE(stats["max_in_flight"].get<std::size_t>(), c.limit);
    // With a limit of 1 no overlap is possible. For the others only 2 is required, since how many
    // requests really meet depends on timing.
    if (c.limit > 1) {
      EXPECT_GE(stats["max_in_flight"].get<std::size_t>(), 2u) << "requests do overlap";
    }
  }
}

// A failed launch is remembered for 5 s of the movable clock. Calls in that time get the stored
// error without a new attempt, and the number of warnings tells an attempt from a repeated answer.
TEST_F(LocalServer, MissingModelBacksOffFiveSeconds) {
  LogCapture log;
  cfg.model_path = (dir / "absent.gguf").string();
  const std::string error = "找不到压缩模型: " + cfg.model_path;
  const std::string warning = "LLM: 拉起失败（5s 内不重试）: " + error;
  EXPECT_EQ(ensure().error_message(), error);
  clock.advance(4s);
  EXPECT_EQ(ensure().error_message(), error);
  auto count = [&] {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(warning) != std::string::npos; });
  };
  EXPECT_EQ(count(), 1) << "one WARNING for the attempt, none within the back-off";
  // 4 s and 2 s add up to 6 s since the first attempt, which is past the back-off, so this call
  // tries again and logs a second warning.
  clock.advance(2s);
  EXPECT_EQ(ensure().error_message(), error);
  EXPECT_EQ(count(), 2) << "the next attempt comes after 5 s";
  EXPECT_TRUE(test::stand_in_runs(model).empty());

  // The model is still missing as well, yet the error names the program, so the program is looked
  // for before the model.
  cfg.server_bin = (dir / "no-such-server").string();
  clock.advance(6s);
  EXPECT_EQ(ensure().error_message(), "找不到 llama-server: " + cfg.server_bin);
}

TEST_F(LocalServer, ProgramThatCannotStartGivesTheSystemReason) {
  const auto not_executable = dir.write_file("server.txt", "not a program");
  // The file exists, so the search finds it and the failure comes only from starting it. The test
  // checks just the fixed beginning of the message, because the rest is the system's own text.
  cfg.server_bin = not_executable.string();
  const auto error = ensure().error_message();
  EXPECT_EQ(error.rfind("拉起 llama-server 失败: ", 0), 0u) << error;
  EXPECT_EQ(child_pid(), -1);
}

TEST_F(LocalServer, EndpointReplacesTheLocalServer) {
  // The blanks around the address and all the slashes at its end are removed, so paths can be
  // appended to the result. The address counts as warm on the first call, and no child is started
  // even though server_bin and model_path are set.
  cfg.endpoint = "  http://127.0.0.1:1//  ";
  auto url = ensure();
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://127.0.0.1:1");
  EXPECT_TRUE(state->server.warmed->load());
  EXPECT_EQ(child_pid(), -1);
}

TEST_F(LocalServer, IdleReaperStopsAWarmServer) {
  LogCapture log;
  ASSERT_TRUE(ensure_until_ready());
  const int pid = child_pid();
  // The idle time counts from the last ensure call, which has only just returned, so a limit of
  // 600 s is not reached. The 601 s in the log line below is exactly the step of the movable
  // clock.
  EXPECT_FALSE(reap_idle_llama_server_once(*state, 600));
  EXPECT_FALSE(reap_idle_llama_server_once(*state, 0)) << "0 switches the reaper off";
  clock.advance(601s);
  EXPECT_TRUE(reap_idle_llama_server_once(*state, 600));
  EXPECT_TRUE(log.has("INFO", "LLM: 空闲 601s，回收 llama-server"));
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_FALSE(reap_idle_llama_server_once(*state, 600)) << "nothing left to reap";
}

TEST_F(LocalServer, IdleReaperGivesALoadingServer90Seconds) {
  // Loading takes ten minutes of real time here, so the server cannot become ready while the test
  // runs.
  test::write_stand_in_model(dir, Json{{"load_ms", 600000}});
  EXPECT_EQ(ensure().error_message(), "llm-warming");
  // 89 s is already beyond the idle limit of 60 s, but a loading server is left alone up to 90 s.
  // Two more seconds make 91 and it is stopped.
  clock.advance(89s);
  EXPECT_FALSE(reap_idle_llama_server_once(*state, 60));
  clock.advance(2s);
  EXPECT_TRUE(reap_idle_llama_server_once(*state, 60));
}

TEST_F(LocalServer, ACrashedChildIsNoticedAndRestartedAfterTheBackOff) {
  ASSERT_TRUE(ensure_until_ready());
  const int pid = child_pid();
  // The running child is meant to pick up the changed file with its next request, so the scoring
  // call below is what makes it exit. Its scores are of no interest and are dropped.
  test::write_stand_in_model(dir, Json{{"mode", "crash"}});
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  runtime.run(score_chunks_with_model(deadline, state, "http://127.0.0.1:" + std::to_string(cfg.port), cfg, client,
                                      "task words", {"chunk words"}));
  // A child that has exited but is not yet reaped still has a process entry, so waiting for it to
  // vanish may not be enough. Asking whether the server runs is what notices the exit and reaps
  // it.
  ASSERT_TRUE(test::wait_process_gone(pid, 5s) || !llama_server_running(state->server));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(llama_server_running(state->server)) << "the exit is noticed and the child reaped";
  EXPECT_TRUE(test::process_gone(pid));
  // The crash mode is removed before the restart, and 6 s take the clock past the 5 s back-off.
  // Without the step in time the next call would not launch a second child.
  test::write_stand_in_model(dir, Json::object());
  clock.advance(6s);
  EXPECT_EQ(ensure().error_message(), "llm-warming");
  // The launch returns before the new child has written its record, so the second entry is waited
  // for instead of being read once.
  EXPECT_TRUE(test::eventually([&] { return test::stand_in_runs(model).size() == 2u; }));
}

TEST_F(LocalServer, DroppingTheStateStopsTheServer) {
  EXPECT_EQ(ensure().error_message(), "llm-warming");
  const int pid = child_pid();
  ASSERT_GT(pid, 0);
  // This gives up the fixture's reference. The server ends here only if nothing else still shares
  // the state, so a background task holding it would make the next check fail.
  state.reset();
  EXPECT_TRUE(test::process_gone(pid));
}

TEST(ScoringProcess, CloseKillsTheWholeGroup) {
  // A program that starts a grandchild in its group: closing the handle ends both.
  TempDir dir;
  const auto grandchild_file = dir / "grandchild";
  // The shell puts sleep in the background, writes its pid to the file and then waits, so both
  // processes are alive when the handle is closed. Without the final wait the shell would exit by
  // itself at once.
  auto child = spawn_scoring_process("/bin/sh", {"-c", "sleep 300 & echo $! > " + grandchild_file.string() + "; wait"});
  ASSERT_TRUE(child) << child.error_message();
  const int pid = child.value()->pid();
  EXPECT_EQ(getpgid(pid), pid) << "its own process group";
  std::string grandchild;
  // The pid file appears some time after the launch, so it is polled up to 100 times, 20 ms apart,
  // about 2 s in all. It must not be empty before std::stoi reads it, as that throws on text
  // without a number.
  for (int i = 0; i < 100 && grandchild.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    grandchild = read_file_text(grandchild_file);
  }
  ASSERT_FALSE(grandchild.empty());
  EXPECT_TRUE(child.value()->running());
  child.value()->close();
  // The shell is a direct child and is reaped by close, so it must be gone at once. The sleep
  // process is not a child of the test, so another process reaps it, which may take a moment;
  // hence the wait of up to 5 s below.
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_TRUE(test::wait_process_gone(std::stoi(grandchild), 5s)) << "the whole group ends";
  EXPECT_FALSE(child.value()->running());
}

}  // namespace
}  // namespace tolvane
