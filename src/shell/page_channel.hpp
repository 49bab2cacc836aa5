#pragma once
// The page message channel: pages in the desktop's web view post JSON texts
// {"channel", "requestId", "payload"} through window.ipc.postMessage; answers go back as a
// script calling the page's window.__agentIpcResult(requestId, result). Only the console's
// own pages (the service's origin and the cloud console's) are served: the channel lists and
// rewrites files in the user's home, which no other page may ask for.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.hpp"
#include "shell/web_navigation.hpp"

namespace tolvane {

struct IpcMessage {
  std::string channel;          // "" when missing or not a text
  std::uint64_t request_id = 0; // 0 when missing or not a non-negative integer
  Json payload;                 // null when missing
};

// Nothing for a text that is not JSON; a value that is not an object has an empty channel.
std::optional<IpcMessage> parse_ipc_message(std::string_view text);

// Whether the page at `page_url` may use the channel: a page of the service's own origin or
// of the cloud console's. Another loopback port is another site.
bool page_may_use_channel(const WebAddresses& addresses, std::string_view page_url);

// An http or https URL with a host: what "agent-connect" accepts as the gateway's address.
bool is_http_base_url(std::string_view text);

// "window.__agentIpcResult && window.__agentIpcResult({id}, {compact result});"
std::string ipc_answer_script(std::uint64_t request_id, const Json& result);

// The registry's agents in registry order with whether a configuration path exists and which.
Json agent_list_result();

struct IpcOutcome {
  std::optional<std::string> answer_script;  // to run in the page, later
  std::optional<bool> prefer_dark;           // "set-native-theme": the window's theme preference
  std::vector<std::string> log_lines;        // gui.log lines, in order
};

// Handles one page message from the page at `page_url`. Never fails; malformed messages and
// unknown channels give an empty outcome, a refused page one log line and nothing else.
// "agent-connect" runs the whole connection on the calling thread.
IpcOutcome handle_ipc_message(const WebAddresses& addresses, std::string_view page_url,
                              std::string_view text);

// Answers waiting to be run in the page, in arrival order. Any thread may push; the GUI
// thread takes them all at once. The lock is held only to push one or to take the list.
class IpcReplyQueue {
 public:
  void push(std::string script);
  std::vector<std::string> take_all();

 private:
  std::mutex mutex_;
  std::deque<std::string> scripts_;  // guarded by mutex_
};

}  // namespace tolvane
