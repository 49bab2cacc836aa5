#pragma once
// The three places where model-assisted extraction runs during body preparation: before
// shaping (layer off), after shaping on the new messages (with write-back), and on the
// items of a Responses "input" (with a memory that replays earlier extractions).
#include <boost/asio/awaitable.hpp>

#include "cache/cache_layer.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/message_compression.hpp"

namespace tolvane {

struct PreparedBody;

struct ExtractionContext {
  AppStateHandle state;
  const CompressionCfg& compression;  // the request's settings, scoring API wired
  HttpClientHandle client;            // the request's upstream client
};

// Returns the early summary (unchanged when the extraction changed nothing or failed).
boost::asio::awaitable<CompressionSummary> extract_early(const ExtractionContext& context, Json& body);

// On the messages after the plan's reused prefix; writes changes back into the store.
boost::asio::awaitable<void> extract_late(const ExtractionContext& context, const CacheLayer& layer, Json& body,
                                          PreparedBody& prepared);

// Returns the summary of the Responses input extraction (empty when nothing ran).
boost::asio::awaitable<CompressionSummary> extract_responses_input(const ExtractionContext& context, Json& body);

}  // namespace tolvane
