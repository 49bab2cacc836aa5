// The real `tolvane` program, started the way the README's run command starts it, with a
// temporary home and data folder: it answers GET /health, keeps serving while 200 streaming
// clients come and go (half of them leaving mid-stream), and ends cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::make_request;
using testing::RawConnection;

// The usage comes in a separate event after the one with finish_reason, and the end marker follows
// it.
const std::vector<std::string> kEvents = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\n",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}\n\n",
    "data: [DONE]\n\n"};

// The whole stream as one string, against which the clients that stay compare their joined body
// byte for byte.
std::string all_events() {
  std::string out;
  for (const auto& e : kEvents) out += e;
  return out;
}

// Fixture that starts the program with its configuration named by environment variables and no
// arguments. The unnamed namespace keeps it a different class from the Gateway in
// forward_gateway.hpp, so both can be linked into one test program.
class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // The route is set before the program starts, so the upstream is ready for the first forwarded
    // request.
    upstream_.on("/v1/chat/completions", [](const RecordedRequest&) {
      return ScriptedResponse::sse(kEvents, 20ms);
    });
    port_ = static_cast<std::uint16_t>(free_loopback_port());
    const auto data = home_.path() / ".tolvane";
    const Json config = {{"server", {{"host", "127.0.0.1"}, {"port", port_}}},
                         {"upstream", {{"base_url", upstream_.url()}, {"api_key", "sk-e2e"}}}};
    home_.write_file(".tolvane/config.json", write_json_pretty(config));
    ProcessOptions options;
    options.set_env = {{"HOME", home_.path().string()},
                       {"USERPROFILE", ""},
                       {"BRASQUEL_DATA_DIR", data.string()},
                       {"BRASQUEL_CONFIG", (data / "config.json").string()}};
    options.stdout_path = (home_.path() / "stdout.txt").string();
    options.stderr_path = (home_.path() / "stderr.txt").string();
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{TOLVANE_BINARY}, options);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on a
    // listening program.
    ASSERT_TRUE(wait_for_port(port_, 30s)) << read_file_text(home_.path() / "stdout.txt");
  }

  std::string log() const { return read_file_text(home_.path() / "stdout.txt"); }
  // The log's lines are written by a thread of their own, a moment after the event.
  bool wait_for_log(std::string_view text) const {
    // The text is looked for before the deadline is checked, so a line already written returns at
    // once.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Rows of request_log for a model, read from the program's statistics file.
  long long logged_requests(const std::string& model) const {
    const auto file = (home_.path() / ".tolvane" / "vesk_stats.db").string();
    sqlite3* db = nullptr;
    // Stays -1 when the file cannot be opened or the query gives no row, which keeps a failed read
    // apart from a true count of 0.
    long long rows = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM request_log WHERE model = ?1", -1, &statement,
                         nullptr);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not
      // depend on the caller's string.
      sqlite3_bind_text(statement, 1, model.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW) rows = sqlite3_column_int64(statement, 0);
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
  }

  // Members are destroyed in reverse order, so the process object goes before the upstream it
  // calls and the folder it writes to.
  TempDir home_{"tolvane-e2e"};
  TestUpstream upstream_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

TEST_F(Gateway, AnswersHealthServesStreamingCrowdAndStopsOnSigterm) {
  auto health = testing::raw_request(port_, make_request("GET", "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto parsed = parse_json(health->body);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["app"], "tolvane");
  // Tied to the program's version number, so this literal has to change along with it.
  EXPECT_EQ((*parsed)["version"], "0.1.11");
  // The binary is started directly, without a shell between, so the child's process id is the one
  // the program reports.
  EXPECT_EQ((*parsed)["pid"], process_->pid());
  EXPECT_TRUE(wait_for_log("内嵌 vesk 就绪: http://127.0.0.1:" + std::to_string(port_)));

  constexpr int kClients = 200;
  const std::string request = make_request(
      "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
      R"({"model":"e2e-model","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  std::atomic<int> complete{0};
  std::atomic<int> left_early{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      RawConnection connection(port_);
      // A client that cannot connect or send counts in neither total, so it shows up as a
      // shortfall in the checks after the join.
      if (!connection.connected() || !connection.send(request)) return;
      // Even clients read the stream to its end and odd ones leave early: of 200, the numbers 0, 2
      // up to 198 give 100 of the first kind and 1, 3 up to 199 give 100 of the second.
      if (i % 2 == 0) {
        auto response = connection.read_response(false, 60s);
        if (response && response->status == 200 && response->complete &&
            response->body == all_events()) {
          ++complete;
        }
      } else {
        auto head = connection.read_response(true, 60s);
        // Getting one chunk proves that the stream had begun; the connection then goes out of
        // scope while the client has not read the rest.
        if (head && head->status == 200 && connection.read_chunk(60s)) ++left_early;
      }  // the odd clients go away mid-stream
    });
  }
  // The counters are final only once every thread has ended, and the threads use locals of this
  // test by reference.
  for (auto& client : clients) client.join();
  EXPECT_EQ(complete.load(), kClients / 2);
  EXPECT_EQ(left_early.load(), kClients / 2);

  // Still serving afterwards.
  auto again = testing::raw_request(port_, make_request("GET", "/health"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  ::kill(process_->pid(), SIGTERM);
  // Waiting for the exit comes before the log and database checks: the log needs no polling then,
  // and the queued rows have been written.
  const auto code = process_->wait(30s);
  ASSERT_TRUE(code.has_value()) << "did not exit after SIGTERM";
  EXPECT_EQ(*code, 0);
  EXPECT_NE(log().find("收到SIGTERM，服务退出"), std::string::npos);
  // Every request, finished or left mid-stream, was recorded exactly once.
  EXPECT_EQ(logged_requests("e2e-model"), kClients);
}

// The second process gets the same home, data folder and configuration, and so the same port,
// while the fixture's process holds it.
TEST_F(Gateway, SecondInstanceOnTheSamePortIsRefusedAndEnds) {
  ProcessOptions options;
  const auto data = home_.path() / ".tolvane";
  options.set_env = {{"HOME", home_.path().string()},
                     {"BRASQUEL_DATA_DIR", data.string()},
                     {"BRASQUEL_CONFIG", (data / "config.json").string()}};
  // A file of its own keeps this output out of the first program's log.
  options.stdout_path = (home_.path() / "second.txt").string();
  ChildProcess second(std::vector<std::string>{TOLVANE_BINARY}, options);
  const auto code = second.wait(30s);
  // An empty result means the process was still running after 30 seconds; the refused program has
  // to end by itself, with exit code 1.
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  // Only the fixed start of the message is compared, up to the colon; the reason that follows is
  // left open.
  EXPECT_NE(read_file_text(home_.path() / "second.txt")
                .find("监听 127.0.0.1:" + std::to_string(port_) + " 失败: "),
            std::string::npos);
  // The first one keeps serving.
  auto health = testing::raw_request(port_, make_request("GET", "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace tolvane
