#pragma once
// Body preparation: turns the client's parsed body into the body sent upstream, once per
// request, with the requested model's compression and cache settings. Every rewrite of the
// body happens here; the walk only converts it for another protocol style.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cache/cache_plan.hpp"
#include "common/json_writer.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/message_compression.hpp"
#include "pipeline/request_settings.hpp"

namespace tolvane {

struct PrepareInputs {
  std::string inbound;            // "chat", "anthropic" or "responses"; others take the chat road
  std::string upstream_identity;  // fingerprint of the first route's base URL and key
  std::string provider_name;      // of the first route
  std::string model;              // after alias resolution
  std::string upstream_model;     // the first route's name for the model upstream; may be empty
  std::string base_url;           // of the first route
  bool stream = false;            // the effective stream flag
};

struct PreparedBody {
  Json body;
  std::string model;  // the "model" the body names: the first route's upstream name, if any
  CompressionSummary summary;
  CachePlan plan;  // without its body
  // The model's Anthropic cache settings the body was prepared with (set by the preparation).
  std::shared_ptr<const AnthropicCfg> anthropic;
  WriteTtl ttl = WriteTtl::five_minutes;  // the turn's cache ttl, else the model's setting
};

// Never fails: every problem degrades to a step that changes nothing. Suspends only while
// model-assisted extraction waits for the scoring model. Takes the body by value: a caller
// that has no further use for it moves it in and saves a deep copy of a large request.
boost::asio::awaitable<PreparedBody> prepare_upstream_body(AppStateHandle state,
                                                          const RequestSettings& settings,
                                                          Json body, PrepareInputs inputs);
// The same with the settings read from the state now (the model's engine applied).
boost::asio::awaitable<PreparedBody> prepare_upstream_body(AppStateHandle state, Json body,
                                                          PrepareInputs inputs);

// The prepared body as the route of a later model sends it, and its bytes.
struct PreparedForRoute {
  Json body;
  std::string bytes;
};

// The prepared body renamed to a route's upstream model when that names another model than
// the prepared body does; nothing when the prepared body serves the route as it is.
std::optional<PreparedForRoute> prepared_for_route(const PreparedBody& prepared,
                                                   const std::string& upstream_model);

}  // namespace tolvane
