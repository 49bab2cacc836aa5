#pragma once
// The second pass of model-assisted extraction: long string arguments of tool calls, kept as
// head and tail ("digest") or cut by chunk scores ("scored").
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json_writer.hpp"
#include "compress/llm_items.hpp"
#include "compress/llm_scorer_state.hpp"
#include "config/config.hpp"

namespace tolvane {

class HttpClient;

// What the pass shares with the rest of one request's extraction.
struct ToolArgsContext {
  const LlmCfg& cfg;
  const std::string& task;
  std::optional<std::string>& base;  // the request's scoring base URL; filled here when empty
  std::shared_ptr<LlmScorerState> state;
  std::shared_ptr<HttpClient> client;
};

// A shorter arguments text, or none when nothing changed.
boost::asio::awaitable<std::optional<std::string>> llm_compress_item(const std::string& arguments,
                                                                     ToolArgsContext& context);

// Shortens the arguments of every tool call from `start` on and adds to the totals.
boost::asio::awaitable<void> compress_tool_call_arguments(std::vector<Json>& messages, std::size_t start,
                                                          ToolArgsContext& context, ReplaceTotals& totals);

}  // namespace tolvane
