// The page message channel without a web view: parsing, which pages may use it, the agent
// list against a real registry file and the connection writing a real agent file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/agent_registry.hpp"
#include "common/json_writer.hpp"
#include "config/app_paths.hpp"
#include "shell/page_channel.hpp"
#include "support/gui_log_tail.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using json = Json;
namespace fs = std::filesystem;

// Feeds raw message texts and page URLs to the channel functions and compares the outcome they
// return: an optional answer script, an optional theme choice and the log lines. Messages arrive
// as if sent by a page, and kAddresses decides which pages count as the program's own; kConsole is
// the service's page. The agent tests also put a registry at agent_registry_path() and look for
// agent files under HOME. They share those places, so each removes what it made before the next
// one runs.
const WebAddresses kAddresses{"http://127.0.0.1:8787", "https://console.tolvane.app"};
constexpr const char* kConsole = "http://127.0.0.1:8787/";

struct ParseCase {
  std::string label;
  std::string text;
  bool parsed;
  std::string channel;
  std::uint64_t request_id;
};

TEST(PageChannelTest, ParsesMessagesWithDefaultsForMissingOrMistypedMembers) {
  // Only text that is not JSON fails to parse. Valid JSON of another shape still gives a message:
  // [1,2] yields an empty channel and id 0, and the ids -3, 2.5 and "4" each become 0, while the
  // channel beside them is kept.
  const std::vector<ParseCase> cases = {
      {"full", R"({"channel":"agent-list","requestId":7,"payload":null})", true, "agent-list", 7},
      {"no request id", R"({"channel":"agent-list"})", true, "agent-list", 0},
      {"negative id", R"({"channel":"x","requestId":-3})", true, "x", 0},
      {"fractional id", R"({"channel":"x","requestId":2.5})", true, "x", 0},
      {"text id", R"({"channel":"x","requestId":"4"})", true, "x", 0},
      {"channel not a text", R"({"channel":5,"requestId":1})", true, "", 1},
      {"array", R"([1,2])", true, "", 0},
      {"not json", "channel=agent-list", false, "", 0},
  };
  for (const auto& c : cases) {
    const auto message = parse_ipc_message(c.text);
    ASSERT_EQ(message.has_value(), c.parsed) << c.label;
    if (!message) continue;
    EXPECT_EQ(message->channel, c.channel) << c.label;
    EXPECT_EQ(message->request_id, c.request_id) << c.label;
  }
}

TEST(PageChannelTest, OnlyTheServiceAndCloudOriginsMayUseTheChannel) {
  // The origin has to match as a whole, not as a prefix: port 87870 begins with the text of the
  // service address and the .evil.example host with that of the cloud address, yet both are
  // refused. Path and query do not matter.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8787/", true},
      {"http://127.0.0.1:8787/?setup=1", true},
      {"https://console.tolvane.app/agents", true},
      {"http://127.0.0.1:5173/", false},
      {"http://127.0.0.1:87870/", false},
      {"https://console.tolvane.app.evil.example/", false},
      {"data:text/html,x", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(page_may_use_channel(kAddresses, url), allowed) << url;
  // With no addresses configured, an empty page URL would equal them in a plain comparison, so the
  // empty case has to be refused explicitly.
  EXPECT_FALSE(page_may_use_channel({"", ""}, ""));
}

TEST(PageChannelTest, BaseUrlMustBeHttpOrHttpsWithAHost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8787", true},
      {"https://gateway.example/v1", true},
      {"HTTP://localhost:1", true},
      {"", false},
      {"127.0.0.1:8787", false},
      {"file:///etc/passwd", false},
      {"http://", false},
      {"http:///path", false},
      {"javascript:alert(1)", false},
      {"http://a b/", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_http_base_url(text), ok) << text;
}

TEST(PageChannelTest, AnswerScriptCallsThePageFunctionGuarded) {
  // The part before && makes the script do nothing on a page that has not defined the function.
  // The request id comes first, so the page can match the answer to its request, and the JSON is
  // passed as a JavaScript literal.
  EXPECT_EQ(ipc_answer_script(12, json{{"ok", true}}),
            "window.__agentIpcResult && window.__agentIpcResult(12, {\"ok\":true});");
}

// A registry of its own for one test, removed afterwards.
class RegistryFile {
 public:
  // The folder is created first, because copy_file does not create missing parents. The text is
  // written to a scratch folder and then copied over any registry already there.
  explicit RegistryFile(std::string_view text) {
    fs::create_directories(agent_registry_path().parent_path());
    TempDir scratch;
    fs::copy_file(scratch.write_file("agents.json", text), agent_registry_path(),
                  fs::copy_options::overwrite_existing);
  }
  // Runs when the object goes out of scope, so a test must hold it in a named variable; an unnamed
  // temporary would delete the registry at once.
  ~RegistryFile() { fs::remove(agent_registry_path()); }
};

// HOME must be set, since a path cannot be built from a null pointer. private_home.cpp points it
// at a temporary folder before main.
fs::path home() { return fs::path(std::getenv("HOME")); }

TEST(PageChannelTest, AgentListAnswersInRegistryOrderWithFoundAndPath) {
  // The ids are not in alphabetical order, so an answer that sorted them would fail the comparison
  // below.
  const RegistryFile registry(R"({"agents":[
    {"id":"zeta","name":"Zeta","configPaths":["~/.zeta/config.json"]},
    {"id":"alpha","name":"Alpha","configPaths":["~/.alpha/missing.json"]},
    {"id":"mid","name":"Mid","configPaths":["~/.mid/nope.json","~/.mid/there.json"]},
    {"id":"bare","name":"Bare","configPaths":[]}]})");
  fs::create_directories(home() / ".zeta");
  TempDir scratch;
  fs::copy_file(scratch.write_file("c", "{}"), home() / ".zeta/config.json", fs::copy_options::overwrite_existing);
  fs::create_directories(home() / ".mid/there.json");  // a folder counts as found too

  const GuiLogTail log;
  const IpcOutcome outcome = handle_ipc_message(kAddresses, kConsole, R"({"channel":"agent-list"})");
  ASSERT_TRUE(outcome.answer_script);
  // The path is the first candidate that exists: Mid skips nope.json and reports there.json. When
  // none exists, the listed path is still reported with found set to false, as for Alpha, and an
  // empty list gives an empty path.
  const json expected = {
      {"ok", true},
      {"agents",
       json::array({json{{"id", "zeta"}, {"name", "Zeta"}, {"found", true}, {"path", (home() / ".zeta/config.json").string()}},
                    json{{"id", "alpha"}, {"name", "Alpha"}, {"found", false}, {"path", (home() / ".alpha/missing.json").string()}},
                    json{{"id", "mid"}, {"name", "Mid"}, {"found", true}, {"path", (home() / ".mid/there.json").string()}},
                    json{{"id", "bare"}, {"name", "Bare"}, {"found", false}, {"path", ""}}})},
      {"registry", agent_registry_path().string()}};
  // The message carries no requestId, so the answer goes out under id 0.
  EXPECT_EQ(*outcome.answer_script, ipc_answer_script(0, expected));
  EXPECT_EQ(outcome.log_lines, std::vector<std::string>{"[AgentConnect] agent-list → ok"});
  fs::remove_all(home() / ".zeta");
  fs::remove_all(home() / ".mid");
}

TEST(PageChannelTest, AgentConnectWritesTheAgentFileAndAnswersTheConnectionResult) {
  const RegistryFile registry(R"({"agents":[
    {"id":"gen","name":"Gen","configPaths":["~/.gen/config.json"],"template":"generic"}]})");
  // Nothing here creates ~/.gen beforehand, so the connection has to make the folder as well as
  // the file.
  const IpcOutcome outcome = handle_ipc_message(
      kAddresses, kConsole,
      R"({"channel":"agent-connect","requestId":3,"payload":{"agent":"gen","baseUrl":"http://127.0.0.1:8787"}})");
  ASSERT_TRUE(outcome.answer_script);
  EXPECT_NE(outcome.answer_script->find("window.__agentIpcResult(3, {"), std::string::npos);
  EXPECT_NE(outcome.answer_script->find("\"ok\":true"), std::string::npos) << *outcome.answer_script;
  EXPECT_TRUE(fs::exists(home() / ".gen/config.json"));
  EXPECT_NE(read_file_text(home() / ".gen/config.json").find("127.0.0.1:8787"), std::string::npos);
  EXPECT_EQ(outcome.log_lines, std::vector<std::string>{"[AgentConnect] agent-connect → ok"});
  // RefusalsChangeNoFile takes the absence of ~/.gen as proof that nothing was written, so a
  // leftover folder would make it fail.
  fs::remove_all(home() / ".gen");
}

struct RefusalCase {
  std::string label;
  std::string page;
  std::string message;
  bool answered;  // refused by the address check, but answered with a failure
  std::string log;
};

TEST(PageChannelTest, RefusalsChangeNoFile) {
  const RegistryFile registry(R"({"agents":[
    {"id":"gen","name":"Gen","configPaths":["~/.gen/config.json"],"template":"generic"}]})");
  const std::string connect = R"({"channel":"agent-connect","requestId":1,"payload":{"agent":"gen","baseUrl":"http://127.0.0.1:8787"}})";
  // A message from a foreign page gets no answer, and its log line shows only the origin: the path
  // /x is dropped, and a data URL is cut to "data". A message from the console with an unusable
  // base URL is answered with a failure, and a missing payload counts as such.
  const std::vector<RefusalCase> cases = {
      {"another loopback port", "http://127.0.0.1:5173/", connect, false,
       "[AgentConnect] 已拒绝非控制台页面的消息: http://127.0.0.1:5173 (agent-connect)"},
      {"look-alike cloud host", "https://console.tolvane.app.evil.example/x", connect, false,
       "[AgentConnect] 已拒绝非控制台页面的消息: https://console.tolvane.app.evil.example (agent-connect)"},
      {"status page", "data:text/html,x", R"({"channel":"agent-list"})", false,
       "[AgentConnect] 已拒绝非控制台页面的消息: data (agent-list)"},
      {"file base url", kConsole,
       R"({"channel":"agent-connect","payload":{"agent":"gen","baseUrl":"file:///tmp/x"}})", true,
       "[AgentConnect] agent-connect → fail"},
      {"no payload", kConsole, R"({"channel":"agent-connect"})", true, "[AgentConnect] agent-connect → fail"},
  };
  for (const auto& c : cases) {
    const IpcOutcome outcome = handle_ipc_message(kAddresses, c.page, c.message);
    // Checked after each message, so that a stray write is reported under the case that caused it.
    EXPECT_FALSE(fs::exists(home() / ".gen")) << c.label;
    EXPECT_EQ(outcome.answer_script.has_value(), c.answered) << c.label;
    EXPECT_EQ(outcome.log_lines, std::vector<std::string>{c.log}) << c.label;
    if (c.answered) {
      EXPECT_NE(outcome.answer_script->find("\"code\":\"invalid_base_url\""), std::string::npos) << c.label;
    }
  }
}

TEST(PageChannelTest, ThemeAndSetupMessagesAreNotAnswered) {
  struct Case {
    std::string message;
    std::optional<bool> dark;
    std::vector<std::string> log;
  };
  // For the theme, false and no value differ: "Dark" and a missing payload both select the light
  // theme, since only the exact text "dark" gives true, while other channels leave the choice
  // unset. A setup state that is not a text is logged as "?", and an unknown channel is dropped
  // without a log line, even with a request id.
  const std::vector<Case> cases = {
      {R"({"channel":"set-native-theme","payload":"dark"})", true, {}},
      {R"({"channel":"set-native-theme","payload":"Dark"})", false, {}},
      {R"({"channel":"set-native-theme"})", false, {}},
      {R"({"channel":"setup-state","payload":"open@800x600 dpr=1"})", std::nullopt,
       {"[Setup] 供应商引导状态: open@800x600 dpr=1"}},
      {R"({"channel":"setup-state","payload":3})", std::nullopt, {"[Setup] 供应商引导状态: ?"}},
      {R"({"channel":"unknown","requestId":4})", std::nullopt, {}},
      {"not json", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const IpcOutcome outcome = handle_ipc_message(kAddresses, kConsole, c.message);
    EXPECT_FALSE(outcome.answer_script) << c.message;
    EXPECT_EQ(outcome.prefer_dark, c.dark) << c.message;
    EXPECT_EQ(outcome.log_lines, c.log) << c.message;
  }
}

TEST(PageChannelTest, ReplyQueueHandsOutEveryAnswerOnceInArrivalOrder) {
  IpcReplyQueue queue;
  queue.push("a");
  queue.push("b");
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // separate macro arguments.
  EXPECT_EQ(queue.take_all(), (std::vector<std::string>{"a", "b"}));
  // A second call finds nothing, which shows that the first one emptied the queue, so no answer is
  // run twice.
  EXPECT_TRUE(queue.take_all().empty());
}

}  // namespace
}  // namespace tolvane
