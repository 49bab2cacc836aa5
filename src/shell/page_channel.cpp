/*
 * Turns one JSON text posted by a page into a local action and, for the two agent channels, a
 * script that carries the result back. handle_ipc_message drives the path: it parses the text,
 * checks the posting page's address, picks a branch by channel name and wraps the result with the
 * request id. Log lines, theme preference and script come back to the caller in an IpcOutcome.
 * IpcReplyQueue stands apart from that path and holds the state shared between threads, behind its
 * own mutex.
 */
#include "shell/page_channel.hpp"

#include <boost/url/parse.hpp>
#include <filesystem>
#include <system_error>

#include "agents/agent_connection.hpp"
#include "agents/agent_registry.hpp"
#include "common/unicode.hpp"

namespace tolvane {

namespace fs = std::filesystem;

std::optional<IpcMessage> parse_ipc_message(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  IpcMessage message;
  const Json& value = *parsed;
  if (!value.is_object()) return message;
  if (const auto it = value.find("channel"); it != value.end() && it->is_string()) {
    message.channel = it->get<std::string>();
  }
  // An id of 7 is taken by one of the two integer branches. Values such as -1, 2.5 or "7" pass
  // neither, so the id stays 0 and the message is still handled.
  if (const auto it = value.find("requestId"); it != value.end()) {
    if (it->is_number_unsigned()) {
      message.request_id = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      message.request_id = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  if (const auto it = value.find("payload"); it != value.end()) message.payload = *it;
  return message;
}

bool page_may_use_channel(const WebAddresses& addresses, std::string_view page_url) {
  return is_url_of_origin(addresses.service_address, page_url) ||
         is_url_of_origin(addresses.cloud_console_origin, page_url);
}

bool is_http_base_url(std::string_view text) {
  const auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return false;
  const std::string scheme = ascii_lower(url->scheme());
  if (scheme != "http" && scheme != "https") return false;
  return url->has_authority() && !url->encoded_host().empty();
}

std::string ipc_answer_script(std::uint64_t request_id, const Json& result) {
  std::string rendered;
  try {
    rendered = write_json(result);
  } catch (...) {
    // A result that cannot be written still yields a call with an empty object, so the page hears
    // back for its request id.
    rendered = "{}";
  }
  return "window.__agentIpcResult && window.__agentIpcResult(" + std::to_string(request_id) +
         ", " + rendered + ");";
}

Json agent_list_result() {
  auto registry = load_agent_registry();
  if (!registry) {
    return {{"ok", false}, {"code", "registry_error"}, {"message", registry.error_message()}};
  }
  Json agents = Json::array();
  for (const AgentDescriptor& agent : *registry) {
    std::optional<fs::path> first;
    std::optional<fs::path> existing;
    for (const std::string& text : agent.config_paths) {
      const fs::path path = expand_home_path(text);
      if (!first) first = path;
      // The error_code overload keeps a path that cannot be examined from throwing; it counts as
      // not existing and the loop goes on.
      std::error_code ec;
      if (!existing && fs::exists(path, ec)) existing = path;
    }
    // With paths A and B where B alone exists, B is shown and found is true. If neither exists, A
    // is shown with found false; an agent without paths shows an empty text.
    const fs::path shown = existing ? *existing : first.value_or(fs::path());
    agents.push_back({{"id", agent.id},
                      {"name", agent.name},
                      {"found", existing.has_value()},
                      {"path", shown.string()}});
  }
  return {{"ok", true}, {"agents", std::move(agents)}, {"registry", agent_registry_path().string()}};
}

namespace {

// A missing member, one of another type and a payload that is not an object all read as "", so
// callers have a single case to test.
std::string text_member(const Json& payload, const char* name) {
  if (!payload.is_object()) return {};
  const auto it = payload.find(name);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The page's origin for the refusal line: scheme and authority, never its path or query.
std::string origin_for_log(std::string_view page_url) {
  const auto scheme_end = page_url.find("://");
  // Without "://" the text before the first colon is kept: "about:blank" is logged as "about", and
  // the body of a data: URL stays out of the log.
  if (scheme_end == std::string_view::npos) return std::string(page_url.substr(0, page_url.find(':')));
  const auto end = page_url.find_first_of("/?#", scheme_end + 3);
  return std::string(page_url.substr(0, end));
}

Json connect_from_page(const Json& payload) {
  const std::string agent = text_member(payload, "agent");
  std::optional<std::string> manual_path = text_member(payload, "manualPath");
  // An empty manualPath means none was given, so connect_agent receives an empty optional rather
  // than an empty path.
  if (manual_path->empty()) manual_path.reset();
  const std::string base_url = text_member(payload, "baseUrl");
  // The address is written into the agent's file: only a real http(s) address may go there.
  if (!is_http_base_url(base_url)) {
    return {{"ok", false},
            {"status", "failed"},
            {"code", "invalid_base_url"},
            {"message", "baseUrl 必须是带主机名的 http(s) 地址"}};
  }
  return connect_agent(agent, manual_path, base_url);
}

}  // namespace

IpcOutcome handle_ipc_message(const WebAddresses& addresses, std::string_view page_url,
                              std::string_view text) {
  IpcOutcome outcome;
  const auto message = parse_ipc_message(text);
  if (!message) return outcome;
  // Parsing comes first because the refusal line names the channel; no channel branch runs before
  // this check.
  if (!page_may_use_channel(addresses, page_url)) {
    outcome.log_lines.push_back("[AgentConnect] 已拒绝非控制台页面的消息: " +
                                origin_for_log(page_url) + " (" + message->channel + ")");
    return outcome;
  }
  const std::string& channel = message->channel;
  Json result;
  if (channel == "setup-state") {
    outcome.log_lines.push_back(
        "[Setup] 供应商引导状态: " +
        (message->payload.is_string() ? message->payload.get<std::string>() : std::string("?")));
    return outcome;
  } else if (channel == "set-native-theme") {
    // Any payload other than "dark" sets false, which differs from leaving the optional unset:
    // unset means the message said nothing about the theme.
    outcome.prefer_dark = message->payload.is_string() && message->payload.get<std::string>() == "dark";
    return outcome;
  } else if (channel == "agent-list") {
    result = agent_list_result();
  } else if (channel == "agent-connect") {
    result = connect_from_page(message->payload);
  } else {
    return outcome;
  }
  // Just the boolean true counts as ok, and this decides the log word alone; a failed result is
  // sent to the page as well.
  const bool ok = result.is_object() && result.contains("ok") && result["ok"] == true;
  outcome.log_lines.push_back("[AgentConnect] " + channel + " → " + (ok ? "ok" : "fail"));
  outcome.answer_script = ipc_answer_script(message->request_id, result);
  return outcome;
}

void IpcReplyQueue::push(std::string script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

// Moving the texts out and clearing happen under one lock, so a script pushed meanwhile lands in
// the next batch, neither lost nor taken twice.
std::vector<std::string> IpcReplyQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out(std::make_move_iterator(scripts_.begin()),
                               std::make_move_iterator(scripts_.end()));
  scripts_.clear();
  return out;
}

}  // namespace tolvane
