/*
 * Checks the ready-made JSON error answers down to the exact body bytes, along with status and
 * content type. The tests call the respond functions directly and look headers up through one
 * helper. The first test also parses each body back, so escaping is checked in both directions.
 */
#include "common/json_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

// Names match exactly, case included, and the first match wins; an absent header yields a text
// that fails the comparison.
std::string header_value(const HttpAnswer& answer, const std::string& name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return value;
  }
  return "<missing>";
}

TEST(JsonErrorTest, BodiesEscapeAndReadBack) {
  struct Case {
    std::string message;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", R"({"error":{"message":""}})"},
      {"upstream \"x\" said C:\\path\nnext",
       R"({"error":{"message":"upstream \"x\" said C:\\path\nnext"}})"},
      {"未配置上游", R"({"error":{"message":"未配置上游"}})"},
      {std::string("nul\0x", 5), R"({"error":{"message":"nul\u0000x"}})"},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = respond_bad_gateway(c.message);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(header_value(answer, "content-type"), "application/json");
    auto parsed = parse_json(answer.body);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ((*parsed)["error"]["message"].get<std::string>(), c.message);
  }
}

TEST(JsonErrorTest, StatusIsTheCallersAndTypedVariantSortsKeys) {
  const HttpAnswer unavailable = respond_json_error(503, "busy");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, R"({"error":{"message":"busy"}})");
  ASSERT_EQ(unavailable.headers.size(), 1u);

  const HttpAnswer invalid = respond_invalid_request_body();
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body,
            R"({"error":{"message":"请求体不是合法 JSON","type":"invalid_request_error"}})");
  EXPECT_EQ(header_value(invalid, "content-type"), "application/json");
}

}  // namespace
}  // namespace tolvane
