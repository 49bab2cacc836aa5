// Server-sent-event splitting and the chat-to-Anthropic stream translation under any chunking:
// cutting the same upstream bytes anywhere gives the same events, the same end markers and the
// same usage lines as one whole chunk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "pipeline/sse.hpp"

namespace {

using tolvane::AnthropicStreamState;
using tolvane::StreamWatcher;
using tolvane::fuzz::FuzzInput;
using tolvane::fuzz::require;

struct Outcome {
  std::string events;
  bool end_seen = false;
  std::string usage;
};

Outcome run(const std::vector<std::string_view>& chunks) {
  Outcome out;
  AnthropicStreamState state;
  StreamWatcher watcher;
  for (std::string_view chunk : chunks) {
    out.end_seen |= watcher.feed(chunk);
    out.events += tolvane::translate_chat_chunk(state, chunk);
  }
  out.events += tolvane::anthropic_stream_finish(state);
  out.usage = watcher.usage_lines();
  return out;
}

// The watcher drops an unfinished line past its bound, so where a line is that long the
// chunking decides what it sees; the comparison holds for streams of shorter lines.
bool lines_within_watch_bound(std::string_view stream) {
  std::size_t start = 0;
  while (start <= stream.size()) {
    const std::size_t end = stream.find('\n', start);
    const std::size_t length = (end == std::string_view::npos ? stream.size() : end) - start;
    if (length >= StreamWatcher::kMaxUnfinishedLine) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  std::vector<std::size_t> cuts(input.byte() % 16);
  for (std::size_t& cut : cuts) cut = 1 + input.byte();
  const std::string_view stream = input.rest();

  std::vector<std::string_view> chunks;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (at >= stream.size()) break;
    chunks.push_back(stream.substr(at, cut));
    at += chunks.back().size();
  }
  if (at < stream.size()) chunks.push_back(stream.substr(at));

  const Outcome whole = run({stream});
  const Outcome split = run(chunks);
  require(split.events == whole.events);
  if (lines_within_watch_bound(stream)) {
    require(split.end_seen == whole.end_seen);
    require(split.usage == whole.usage);
  }
  // The kept usage lines fit their bound, or are the newest line alone.
  for (const Outcome* outcome : {&whole, &split}) {
    require(outcome->usage.size() <= StreamWatcher::kMaxUsageBytes ||
            outcome->usage.find('\n') + 1 == outcome->usage.size());
  }
  return 0;
}
