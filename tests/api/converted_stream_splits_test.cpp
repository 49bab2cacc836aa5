// A chat stream with text, a tool call and final usage, sent by the test upstream in two
// pieces split at every few bytes (inside a three-byte character and inside the tool
// arguments included), converted for an Anthropic client: the same exact event sequence for
// every split, and the stream ends complete.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/stream_drain.hpp"
#include "cache/cache_plan.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/request_stats_guard.hpp"
#include "pipeline/stream_back.hpp"
#include "support/converted_ids.hpp"
#include "support/test_runtime.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sends one fixed chat stream through the HTTP client and the conversion, then compares the
// drained text with kEvents. convert_once performs a single request, and the test repeats it for
// each way of cutting the bytes, queueing the scripted answer before the request that consumes it.
// App state, upstream and runtime are shared by all the rounds. kStream and kEvents form a pair,
// so a change to one needs the matching change in the other.
const std::string kStream =
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Hi \xE4\xBD\xA0\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\","
    "\"function\":{\"name\":\"ls\",\"arguments\":\"{\\\"p\\\"\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
    "\":1}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":7}}\n\n"
    "data: [DONE]\n\n";

// The tool arguments arrive in two chunks, {"p" and :1}, but are expected as one joined delta. The
// text block must be closed before the tool block opens at index 1. Usage 11 and 7 arrives after
// the finish reason, so message_delta can only be written once that later chunk is in, while
// message_start still shows zeros. The finish reason tool_calls becomes tool_use.
const std::string kEvents =
    "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":\"msg_vesk\",\"model\":"
    "\"m-split\",\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,\"type\":"
    "\"message\",\"usage\":{\"input_tokens\":0,\"output_tokens\":0}},\"type\":\"message_start\"}\n\n"
    "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},"
    "\"index\":0,\"type\":\"content_block_start\"}\n\n"
    "event: content_block_delta\ndata: {\"delta\":{\"text\":\"Hi \xE4\xBD\xA0\",\"type\":"
    "\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n"
    "event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n"
    "event: content_block_start\ndata: {\"content_block\":{\"id\":\"call_a\",\"input\":{},"
    "\"name\":\"ls\",\"type\":\"tool_use\"},\"index\":1,\"type\":\"content_block_start\"}\n\n"
    "event: content_block_delta\ndata: {\"delta\":{\"partial_json\":\"{\\\"p\\\":1}\",\"type\":"
    "\"input_json_delta\"},\"index\":1,\"type\":\"content_block_delta\"}\n\n"
    "event: content_block_stop\ndata: {\"index\":1,\"type\":\"content_block_stop\"}\n\n"
    "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"tool_use\"},\"type\":"
    "\"message_delta\",\"usage\":{\"input_tokens\":11,\"output_tokens\":7}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

struct Converted {
  // Stays 0 when the request itself fails, which the test then reports as a status other than 200.
  std::uint16_t status = 0;
  std::string body;
  bool ended = false;
};

// Parameters are taken by value so that the coroutine frame owns them across its suspensions; a
// reference could outlive its target.
asio::awaitable<Converted> convert_once(std::shared_ptr<AppState> state, std::string url) {
  UpstreamRequest request;
  request.url = std::move(url);
  request.body = "{}";
  auto answer = co_await http_client(*state)->send(std::move(request));
  Converted out;
  if (!answer.ok()) co_return out;
  RequestStatsGuard guard(CompressionTotals{}, empty_cache_plan(Json()), "m-split", "auto", Json(),
                          "anthropic");
  ClientResponse response = co_await build_client_response(std::move(answer.value()),
                                                           std::move(guard), state, "anthropic",
                                                           "chat", true, true);
  // Copied before the check below, so an answer that is not streamed still reports its status,
  // with an empty body and ended left false.
  out.status = response.answer.status;
  if (!response.streamed()) co_return out;
  // The response stays in this frame until the drain is done, as the stream belongs to it.
  testing::DrainedStream drained = co_await testing::drain_stream(*response.stream);
  out.body = std::move(drained.body);
  out.ended = drained.ended;
  co_return out;
}

TEST(ConvertedStreamSplits, EverySplitOfTheUpstreamBytesGivesTheExactEvents) {
  TestUpstream upstream;
  Config config = default_config();
  config.upstream.base_url = upstream.url();
  auto state = make_app_state(std::move(config));
  TestRuntime runtime;
  const std::string url = upstream.url() + "/v1/chat/completions";

  std::vector<std::vector<std::string>> splits;
  // Cuts fall after byte 1, 4, 7 and so on. Both pieces always hold at least one byte, because i
  // starts at 1 and stays below the size.
  for (std::size_t i = 1; i < kStream.size(); i += 3) {
    splits.push_back({kStream.substr(0, i), kStream.substr(i)});
  }
  std::vector<std::string> bytes;
  // The last entry sends each byte as its own piece, which puts a boundary between all
  // neighbouring bytes, including those within the three-byte character.
  for (char c : kStream) bytes.emplace_back(1, c);
  splits.push_back(bytes);

  for (const auto& pieces : splits) {
    SCOPED_TRACE("first piece " + std::to_string(pieces[0].size()) + " bytes of " +
                 std::to_string(pieces.size()));
    // More than two pieces identifies the byte-by-byte entry, the one that gets 0ms.
    upstream.enqueue(ScriptedResponse::sse(pieces, pieces.size() > 2 ? 0ms : 2ms));
    const Converted out = runtime.run(convert_once(state, url));
    ASSERT_EQ(out.status, 200);
    ASSERT_TRUE(out.ended);
    // Message ids are evened out first, since kEvents holds a fixed one. ASSERT ends the loop at
    // the first split that differs.
    ASSERT_EQ(testing::with_plain_message_ids(out.body), kEvents);
  }
}

}  // namespace
}  // namespace tolvane
