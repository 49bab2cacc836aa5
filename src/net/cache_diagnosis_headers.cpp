#include "net/cache_diagnosis_headers.hpp"

#include <charconv>

#include "common/json_error.hpp"
#include "net/http_headers.hpp"

namespace tolvane {
namespace {
constexpr std::size_t kUsualAnswerHeaders = 8;
}  // namespace

std::string format_expected_hit_rate(double percent) {
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, percent, std::chars_format::fixed, 1);
  if (written.ec != std::errc()) return "0.0";
  return std::string(buffer, written.ptr);
}

HttpAnswer add_cache_diagnosis_headers(std::uint16_t status,
                                       std::optional<std::string_view> content_type,
                                       const CacheDiagnosis* plan, std::string body) {
  HttpAnswer answer;
  answer.status = status;
  // Room at once for the usual head: the type, the three diagnosis headers and the three
  // cross-origin ones the connection adds, instead of growing the list four times.
  answer.headers.reserve(kUsualAnswerHeaders);
  if (content_type) answer.set_header("content-type", std::string(*content_type));
  if (plan != nullptr && plan->cache_enabled) {
    if (!plan->cause.empty()) answer.set_header(std::string(kCacheCauseHeader), plan->cause);
    if (!plan->relation.empty()) {
      answer.set_header(std::string(kCacheRelationHeader), plan->relation);
    }
    answer.set_header(std::string(kCacheExpectedHeader),
                      format_expected_hit_rate(plan->expected_hit_rate));
  }
  for (const auto& header : answer.headers) {
    if (!is_valid_header_value(header.second)) return respond_bad_gateway("响应构造失败");
  }
  answer.body = std::move(body);
  return answer;
}

}  // namespace tolvane
