#pragma once
// The cache-plan preview of POST "/internal/cache_plan": a model request body is shaped on a
// cache layer exactly as a model request would be (so the layer's store records it) and the
// plan is shown; nothing goes upstream and no statistics are recorded.
#include <string>

#include "cache/cache_layer.hpp"
#include "cache/cache_plan.hpp"
#include "common/http_answer.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"

namespace tolvane {

struct InternalCachePlanReq {
  std::string name_space;  // "namespace"; optional, "" by default
  Json body;               // required, any JSON value
};

// Reads the request like the framework's typed reading; the error is the reader's message
// ("missing field `body`", "invalid type: ..., expected struct InternalCachePlanReq").
Result<InternalCachePlanReq> read_internal_cache_plan_req(const Json& request);

// The answer object built from a plan (its ttl and idle time are left out).
Json cache_plan_answer(const CachePlan& plan);

// Shapes the request's body under its trimmed namespace ("mcp" when nothing is left) and
// answers 200 with the plan, or 422 in plain text when the request does not fit.
HttpAnswer preview_cache_plan_on(const CacheLayer& layer, const Json& request);

}  // namespace tolvane
