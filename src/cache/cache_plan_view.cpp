/*
 * Checks a request, has shape_prompt_cache plan its body and writes the plan out as JSON.
 * preview_cache_plan_on drives the other two functions: read_internal_cache_plan_req runs first,
 * and cache_plan_answer turns the finished plan into the answer object. A request that cannot be
 * read returns before shape_prompt_cache is called, so the layer takes no part in it.
 */
#include "cache/cache_plan_view.hpp"

#include "cache/shaping.hpp"
#include "common/plain_text_answer.hpp"
#include "common/unicode.hpp"
#include "config/config_read_rules.hpp"

namespace tolvane {

Result<InternalCachePlanReq> read_internal_cache_plan_req(const Json& request) {
  if (!request.is_object()) {
    return config_read::invalid_type(request, "struct InternalCachePlanReq");
  }
  InternalCachePlanReq out;
  auto name_space = request.find("namespace");
  // An absent key keeps the empty default, but a key that is present must hold a string: an
  // explicit null is refused.
  if (name_space != request.end()) {
    if (!name_space->is_string()) {
      // invalid_type is not told which field it looks at, so the field name is put in front here.
      return make_error("namespace: " + config_read::invalid_type(*name_space, "a string").message);
    }
    out.name_space = name_space->get<std::string>();
  }
  auto body = request.find("body");
  // Only presence is checked; a null body passes and is left to the shaping.
  if (body == request.end()) return make_error("missing field `body`");
  out.body = *body;
  return out;
}

Json cache_plan_answer(const CachePlan& plan) {
  Json breakpoints = Json::array();
  for (const SealBreakpoint& breakpoint : plan.breakpoints) {
    breakpoints.push_back({{"message_index", breakpoint.message_index},
                           {"reason", breakpoint.reason},
                           {"saved_tokens_est", breakpoint.saved_tokens_est},
                           {"refill_tokens_est", breakpoint.refill_tokens_est}});
  }
  Json answer = Json::object();
  answer["cache_enabled"] = plan.cache_enabled;
  answer["relation"] = std::string(plan.relation_text());
  answer["reused_messages"] = plan.reused;
  answer["new_messages"] = plan.new_messages;
  answer["frozen_prefix_messages"] = plan.frozen_prefix;
  answer["total_messages"] = plan.total;
  answer["sealed"] = plan.sealed;
  answer["hot_tail"] = plan.hot_tail;
  answer["breakpoints"] = std::move(breakpoints);
  answer["cause"] = plan.cause;
  // Without a change the member is written as null, so readers find the same keys in every answer.
  answer["first_changed"] = plan.first_changed.value_or(Json());
  answer["prepared_body"] = plan.prepared_body;
  answer["compression"] = {{"compressed", plan.compression.compressed},
                           {"rule", plan.compression.rule},
                           {"before_chars", plan.compression.chars_before},
                           {"after_chars", plan.compression.chars_after},
                           {"saved_chars", plan.compression.saved}};
  return answer;
}

HttpAnswer preview_cache_plan_on(const CacheLayer& layer, const Json& request) {
  HttpAnswer answer;
  auto read = read_internal_cache_plan_req(request);
  if (!read) return json_body_type_answer(read.error_message());
  // Spaces around the name do not make another namespace: " team " becomes "team", and a blank
  // name falls through to the default below.
  std::string name_space(trim(read->name_space));
  if (name_space.empty()) name_space = "mcp";
  const CachePlan plan = shape_prompt_cache(layer, read->body, name_space, {});
  answer.set_header("content-type", "application/json");
  answer.body = write_json(cache_plan_answer(plan));
  return answer;
}

}  // namespace tolvane
