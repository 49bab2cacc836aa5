// The typed query strings: the statistics query on the real routes (values, refusals before
// the handler, repeated and unknown keys, decoding), the configuration query's flags, and the
// configuration API's refusal record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/config_api_error.hpp"
#include "api/query_params.hpp"
#include "api/router.hpp"
#include "api/router_service.hpp"
#include "common/json_writer.hpp"
#include "pipeline/app_state.hpp"
#include "support/raw_http.hpp"

namespace tolvane {
namespace {

using testing::make_request;

// Sends raw GET targets to a router served on a local port and compares the answer with a table
// row: a 200 row lists JSON members that must match, a 400 row gives the start of a text body. One
// service is started for the whole table and shared by its rows, so a row must not rely on state
// left by another. The later tests stand apart from it: one starts its own service, and the rest
// call the configuration query parser, the form decoder and the error builders directly. A row
// that expects a refusal leaves its expected values empty, because the test returns before reading
// them.
struct QueryCase {
  const char* name;
  std::string target;
  int status;
  // For 200: members the JSON answer must hold; for 400: the start of the plain-text body.
  Json members;
  std::string refusal_prefix;
};

class StatsQueryOnRoutes : public ::testing::TestWithParam<QueryCase> {
 protected:
  // gtest calls this once before the first row and without a fixture object, which is why the
  // service pointer is static as well.
  static void SetUpTestSuite() {
    service_ = new testing::RouterService(build_router(make_app_state(default_config(), nullptr)));
  }
  static void TearDownTestSuite() {
    delete service_;
    // Cleared after the delete so that no dangling pointer is left if the suite is set up again,
    // as happens with gtest's repeat option.
    service_ = nullptr;
  }
  static testing::RouterService* service_;
};
testing::RouterService* StatsQueryOnRoutes::service_ = nullptr;

// The wording after this prefix is left open; the test asks only that some text follows it.
constexpr const char* kRefused = "Failed to deserialize query string: ";

TEST_P(StatsQueryOnRoutes, ValuesReachTheViewOrTheQueryIsRefused) {
  const QueryCase& c = GetParam();
  auto response = testing::raw_request(service_->port(), make_request("GET", c.target));
  // Ends the test when no response came back, since the lines below dereference it.
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, c.status) << response->body;
  if (c.status == 400) {
    EXPECT_EQ(response->body.substr(0, c.refusal_prefix.size()), c.refusal_prefix);
    EXPECT_GT(response->body.size(), c.refusal_prefix.size()) << "the fault is described";
    // With position 0, rfind can match only at the very start, so this is a prefix test that lets
    // a charset follow the type. A missing header becomes an empty string and fails here.
    EXPECT_EQ(response->header("content-type").value_or("").rfind("text/plain", 0), 0u);
    return;
  }
  auto parsed = parse_json(response->body);
  ASSERT_TRUE(parsed.ok()) << response->body;
  // Only the listed members are compared, so the answer may hold others without failing the row.
  for (const auto& [key, value] : c.members.items()) EXPECT_EQ(parsed.value()[key], value) << key;
}

// In a number, '+' counts as a sign: hours=+48 gives 48, while hours=%2048, a true blank, is
// refused. In a model, '+' is a blank. The value must fit 32 unsigned bits: 4294967295 parses and
// is then clamped to 2160, but 4294967296 is refused before the clamp. A repeated known key is
// refused even if both values agree, while foo may repeat. Keys match by exact case, so HOURS=x is
// skipped and hours stays at 24.
INSTANTIATE_TEST_SUITE_P(
    Table, StatsQueryOnRoutes,
    ::testing::Values(
        QueryCase{"empty_model_and_hours", "/stats/history?model=&hours=24", 200,
                  {{"hours", 24}, {"model", ""}}, ""},
        QueryCase{"plus_sign", "/stats/history?hours=+48", 200, {{"hours", 48}}, ""},
        QueryCase{"encoded_plus_sign", "/stats/history?hours=%2B48", 200, {{"hours", 48}}, ""},
        QueryCase{"largest_value_clamped", "/stats/history?hours=4294967295", 200, {{"hours", 2160}}, ""},
        QueryCase{"two_plus_signs", "/stats/history?hours=++48", 400, {}, kRefused},
        QueryCase{"encoded_blank", "/stats/history?hours=%2048", 400, {}, kRefused},
        QueryCase{"minus", "/stats/history?hours=-1", 400, {}, kRefused},
        QueryCase{"letters", "/stats/history?hours=abc", 400, {}, kRefused},
        QueryCase{"empty_number", "/stats/history?hours=", 400, {}, kRefused},
        QueryCase{"bare_number_key", "/stats/history?hours", 400, {}, kRefused},
        QueryCase{"above_range", "/stats/history?hours=4294967296", 400, {}, kRefused},
        QueryCase{"decimal_point", "/stats/requests?limit=1.0", 400, {}, kRefused},
        QueryCase{"blank_in_number", "/stats/requests?limit=+5+", 400, {}, kRefused},
        QueryCase{"hexadecimal", "/stats/requests?limit=0x10", 400, {}, kRefused},
        QueryCase{"known_key_twice", "/stats/requests?limit=5&limit=6", 400, {}, kRefused},
        QueryCase{"model_twice", "/cache_hit?model=a&model=a", 400, {}, kRefused},
        QueryCase{"unknown_key_twice", "/stats/requests?limit=5&foo=1&foo=2", 200, {{"model", ""}}, ""},
        QueryCase{"capitalised_key_ignored", "/stats/history?Model=m1&HOURS=x", 200,
                  {{"hours", 24}, {"model", ""}}, ""},
        QueryCase{"percent_blank", "/stats/history?model=a%20b", 200, {{"model", "a b"}}, ""},
        QueryCase{"plus_blank", "/stats/history?model=a+b", 200, {{"model", "a b"}}, ""},
        QueryCase{"blank_model_is_none", "/stats/requests?model=%20%20", 200, {{"model", ""}}, ""},
        QueryCase{"utf8_model", "/stats/requests?model=%E6%A8%A1%E5%9E%8B", 200, {{"model", "模型"}}, ""},
        QueryCase{"stats_refuses_too", "/stats?hours=x", 400, {}, kRefused},
        QueryCase{"diagnosis_refuses_too", "/cache_diagnose?limit=-3", 400, {}, kRefused},
        QueryCase{"stats_selected_model", "/stats?model=+m1+", 200, {{"selected_model", "m1"}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatsQueryOnRoutes2, CacheHitIgnoresHoursAndLimit) {
  testing::RouterService service(build_router(make_app_state(default_config(), nullptr)));
  auto plain = testing::raw_request(service.port(), make_request("GET", "/cache_hit"));
  // Comparing whole bodies rather than chosen members shows that neither key leaves a trace in the
  // answer, not even as an echoed value.
  auto with_hours = testing::raw_request(service.port(), make_request("GET", "/cache_hit?hours=5&limit=2"));
  ASSERT_TRUE(plain && with_hours);
  EXPECT_EQ(with_hours->status, 200);
  EXPECT_EQ(plain->body, with_hours->body);
}

struct ConfigQueryCase {
  const char* name;
  std::string query;
  bool ok;
  // Read only when ok is true. The rows fill it by position, in the order secrets, section,
  // dry_run, download.
  ConfigQuery expected;
};

class ConfigQueryParse : public ::testing::TestWithParam<ConfigQueryCase> {};

TEST_P(ConfigQueryParse, FlagsAreExactlyTrueOrFalse) {
  const ConfigQueryCase& c = GetParam();
  auto parsed = parse_config_query(c.query);
  ASSERT_EQ(parsed.ok(), c.ok) << (parsed.ok() ? "" : parsed.error_message());
  if (!c.ok) {
    EXPECT_FALSE(parsed.error_message().empty());
    return;
  }
  EXPECT_EQ(parsed->secrets, c.expected.secrets);
  // The fields are optionals, so a key sent empty differs from one left out: "section=" must give
  // an empty text, not nullopt.
  EXPECT_EQ(parsed->section, c.expected.section);
  EXPECT_EQ(parsed->dry_run, c.expected.dry_run);
  EXPECT_EQ(parsed->download, c.expected.download);
}

// Texts are decoded but not trimmed, unlike the model on the statistics routes: "+plain+" becomes
// " plain " with both blanks. In the last row "Download" differs in case and "x" is unknown, so
// both are skipped and only download=false counts.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigQueryParse,
    ::testing::Values(
        ConfigQueryCase{"nothing", "", true, {}},
        ConfigQueryCase{"download_true", "download=true", true, {std::nullopt, std::nullopt, std::nullopt, true}},
        ConfigQueryCase{"dry_run_false", "dry_run=false&section=models", true,
                        {std::nullopt, "models", false, std::nullopt}},
        ConfigQueryCase{"one_is_no_flag", "download=1", false, {}},
        ConfigQueryCase{"capitals_are_no_flag", "download=TRUE", false, {}},
        ConfigQueryCase{"bare_flag", "download", false, {}},
        ConfigQueryCase{"yes_is_no_flag", "dry_run=yes", false, {}},
        ConfigQueryCase{"texts_kept_as_sent", "secrets=+plain+&section=", true,
                        {" plain ", "", std::nullopt, std::nullopt}},
        ConfigQueryCase{"section_twice", "section=a&section=b", false, {}},
        ConfigQueryCase{"unknown_keys_skipped", "Download=x&download=false&x=1&x=2", true,
                        {std::nullopt, std::nullopt, std::nullopt, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormDecode, LeavesBrokenEscapesAndRepairsBadUtf8) {
  EXPECT_EQ(form_decode("a%2"), "a%2");
  // An escape needs two hexadecimal digits. "%zz" stays as written, and decoding goes on behind
  // it: '+' becomes a blank and "%41" an 'A'.
  EXPECT_EQ(form_decode("%zz+%41"), "%zz A");
  // The lone byte FF is not valid UTF-8 and is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(form_decode("%FF"), "\xEF\xBF\xBD");
}

TEST(ConfigApiError, ConstructorsAndAnswer) {
  ConfigApiError error = new_config_api_error_str("models.default", "未知模型");
  EXPECT_EQ(error.status, 400);
  ConfigApiError section = new_config_api_error("", std::string("未知配置段: x"));
  // The 400 set by the constructor is a starting value that a caller may replace; the answer takes
  // its status from this field.
  section.status = 404;
  const HttpAnswer answer = respond_config_api_error(section);
  EXPECT_EQ(answer.status, 404);
  // Compared as text, so the alphabetical order of the members and the unescaped Chinese
  // characters count too.
  EXPECT_EQ(answer.body, R"({"error":"未知配置段: x","field":"","ok":false})");
  EXPECT_EQ(respond_config_api_error(error).body,
            R"({"error":"未知模型","field":"models.default","ok":false})");
}

}  // namespace
}  // namespace tolvane
