/*
 * Pins down how a cache plan becomes response headers and how a header value is read as text. The
 * first three tests build an answer from a status, an optional content type, a plan that may be
 * null and a body, then look into its header list. The last one reads values straight from a
 * hand-made list.
 */
#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "net/cache_diagnosis_headers.hpp"
#include "net/http_headers.hpp"

namespace tolvane {
namespace {

// Gives the first match, or nullopt when the header is absent, which keeps a missing header
// distinct from one sent empty.
std::optional<std::string> header_of(const HttpAnswer& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (header_name_equals(key, name)) return value;
  }
  return std::nullopt;
}

// A nullopt in the last three fields means the header must not be there at all.
struct DiagnosisCase {
  std::string name;
  std::optional<CacheDiagnosis> plan;
  std::optional<std::string> cause;
  std::optional<std::string> relation;
  // Text with one decimal: 33.34 becomes "33.3", and 0.0 is still sent as "0.0".
  std::optional<std::string> expected;
};

TEST(AddCacheDiagnosisHeaders, Table) {
  const std::vector<DiagnosisCase> cases = {
      {"no plan (pass-through)", std::nullopt, {}, {}, {}},
      {"plan with cache off", CacheDiagnosis{false, "new_conversation", "new", 50.0}, {}, {}, {}},
      {"full plan", CacheDiagnosis{true, "new_conversation", "new", 87.5}, "new_conversation",
       "new", "87.5"},
      {"empty cause and relation", CacheDiagnosis{true, "", "", 0.0}, {}, {}, "0.0"},
      {"relation only", CacheDiagnosis{true, "", "append", 100.0}, {}, "append", "100.0"},
      {"rounding to one digit", CacheDiagnosis{true, "", "", 33.34}, {}, {}, "33.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Null stands for a request without a plan.
    const CacheDiagnosis* plan = c.plan ? &*c.plan : nullptr;
    HttpAnswer answer = add_cache_diagnosis_headers(200, "application/json", plan, "{\"a\":1}");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"a\":1}");
    EXPECT_EQ(header_of(answer, "content-type"), "application/json");
    EXPECT_EQ(header_of(answer, "X-Vesk-Cache-Cause"), c.cause);
    EXPECT_EQ(header_of(answer, "X-Vesk-Cache-Relation"), c.relation);
    EXPECT_EQ(header_of(answer, "X-Vesk-Cache-Expected"), c.expected);
  }
}

// With neither content type nor plan the header list stays empty.
TEST(AddCacheDiagnosisHeaders, KeepsErrorStatusAndOmitsMissingContentType) {
  HttpAnswer answer = add_cache_diagnosis_headers(429, std::nullopt, nullptr, "slow down");
  EXPECT_EQ(answer.status, 429);
  EXPECT_TRUE(answer.headers.empty());
  EXPECT_EQ(answer.body, "slow down");
}

TEST(AddCacheDiagnosisHeaders, UnsendableHeaderGivesBadGateway) {
  // Written out as it is, the line break in the cause would begin a second header, so the whole
  // answer is replaced by a 502 rather than losing one header.
  const CacheDiagnosis plan{true, "bad\r\nInjected: yes", "", 1.0};
  HttpAnswer answer = add_cache_diagnosis_headers(200, "text/plain", &plan, "upstream body");
  EXPECT_EQ(answer.status, 502);
  auto body = parse_json(answer.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body.value()["error"]["message"], "响应构造失败");
  EXPECT_EQ(answer.body.find("upstream body"), std::string::npos);
  EXPECT_EQ(header_of(answer, "Injected"), std::nullopt);
}

// Missing, empty and unreadable values all read as "", so a caller cannot tell them apart. One bad
// byte empties the whole value: "a\x01" does not give "a".
TEST(ReadHeaderText, Table) {
  const HeaderList headers = {{"X-A", "  v1\t"},      {"x-a", "second"},
                              {"X-Bin", "caf\xC3\xA9"}, {"X-Ctl", "a\x01"},
                              {"X-Empty", ""}};
  EXPECT_EQ(read_header_text(headers, "x-a"), "v1");  // first value, trimmed
  EXPECT_EQ(read_header_text(headers, "X-BIN"), "");  // byte above 0x7E
  EXPECT_EQ(read_header_text(headers, "x-ctl"), "");
  EXPECT_EQ(read_header_text(headers, "x-empty"), "");
  EXPECT_EQ(read_header_text(headers, "x-missing"), "");
}

}  // namespace
}  // namespace tolvane
