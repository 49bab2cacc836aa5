#pragma once
// GET "/v1/models": the configured models, under Claude-style aliases for Anthropic clients
// (requests with "anthropic-version"), as a plain OpenAI list otherwise; with nothing
// configured, an empty list or the upstream's own list.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/json_writer.hpp"
#include "net/http_headers.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/delivery.hpp"

namespace tolvane {

boost::asio::awaitable<ClientResponse> list_models(AppStateHandle state, std::string method,
                                                   HeaderList headers);

// The Anthropic-style list of the names (`default_model` marks the family default).
Json anthropic_model_list(const std::vector<std::string>& names, const std::string& default_model);

}  // namespace tolvane
