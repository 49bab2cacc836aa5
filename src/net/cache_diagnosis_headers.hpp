#pragma once
// The client response of an upstream answer with the cache diagnosis headers. The upstream
// client sits below cache shaping in the library order, so this takes the few fields of the
// request's CachePlan it shows as a value of its own; the pipeline fills it from the plan.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_answer.hpp"

namespace tolvane {

inline constexpr std::string_view kCacheCauseHeader = "X-Vesk-Cache-Cause";
inline constexpr std::string_view kCacheRelationHeader = "X-Vesk-Cache-Relation";
inline constexpr std::string_view kCacheExpectedHeader = "X-Vesk-Cache-Expected";

// What the diagnosis headers show of a CachePlan.
struct CacheDiagnosis {
  bool cache_enabled = false;
  std::string cause;
  std::string relation;
  double expected_hit_rate = 0.0;  // percent, 0..100
};

// The response: the status, "content-type" when given, the three diagnosis headers when a
// plan with cache_enabled is given (cause and relation only when not empty; the expected hit
// rate always, with one digit after the point), and the body. When a header value cannot be
// sent, status 502 with the JSON error "响应构造失败" and the body dropped. A streamed answer
// passes an empty body and sends its pieces after this head.
HttpAnswer add_cache_diagnosis_headers(std::uint16_t status,
                                       std::optional<std::string_view> content_type,
                                       const CacheDiagnosis* plan, std::string body);

// The expected hit rate as the header shows it ("87.5", "0.0").
std::string format_expected_hit_rate(double percent);

}  // namespace tolvane
