#pragma once
// Forwarding of one model request: parse, settle the model, route, prepare the body once,
// then walk the try-list (models, upstream protocols, attempts) until an answer is delivered
// or every try failed. The walk's decisions are the pure functions of forward_plan.hpp; the
// walk itself only sends, reads, logs and records.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_headers.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/delivery.hpp"

namespace tolvane {

// Takes one client request from its raw body to the answer. Never fails: every failure is a
// response (400 for a body that is not JSON, 502 when every try failed).
boost::asio::awaitable<ClientResponse> forward_model_request(AppStateHandle state,
                                                             HeaderList headers,
                                                             std::string body,
                                                             std::string inbound);

}  // namespace tolvane
