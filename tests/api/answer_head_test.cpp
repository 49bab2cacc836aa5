// The head of a whole answer formatted directly must be the bytes Beast's serializer writes
// for the same answer; the answers Beast would rework are left to Beast.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "api/answer_head.hpp"
#include "api/beast_head_reference.hpp"

namespace tolvane {
namespace {

namespace http = boost::beast::http;

// What the server wrote for a whole answer before: Beast's message, framed by Beast.
std::string beast_head(const HttpAnswer& answer, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
  // insert keeps earlier fields of the same name, where set would replace them, and it places a
  // repeat right after the last field of that name. Given set-cookie, x-a, Set-Cookie, Beast
  // writes set-cookie, Set-Cookie, x-a, an order that a plain walk over answer.headers does not
  // give.
  for (const auto& [name, value] : answer.headers) response.base().insert(name, value);
  response.body() = answer.body;
  // For version 11, true adds no Connection field and false adds "Connection: close". The call
  // stands before prepare_payload so that Connection precedes Content-Length; swapping the two
  // would change the reference bytes.
  response.keep_alive(keep_alive);
  // Content-Length comes from the body as it stands now, so the body has to be set first: "x"
  // gives 1.
  response.prepare_payload();
  return beast_serialized_head(response);
}

TEST(WholeAnswerHead, SameBytesAsBeastForUsualAnswers) {
  struct Case {
    const char* what;
    HttpAnswer answer;
  };
  const std::string long_value(8000, 'v');
  // Several rows sit at an edge: 599 is still formatted directly while 600 is refused in the next
  // test, and " \tpadded \t " must come out as "padded", a value of three blanks as an empty one.
  const std::vector<Case> cases = {
      {"json answer with cors and diagnosis headers",
       answer_of(200,
                 {{"content-type", "application/json"},
                  {"X-Vesk-Cache-Cause", "new_conversation"},
                  {"access-control-allow-origin", "*"},
                  {"vary", "Origin"}},
                 R"({"id":"c1"})")},
      {"no headers, empty body", answer_of(200, {}, "")},
      {"error status with a body", answer_of(404, {{"content-type", "text/plain"}}, "not found")},
      {"status without a usual reason", answer_of(299, {{"x-a", "1"}}, "x")},
      {"last status taken as is", answer_of(599, {}, "x")},
      {"blanks around values are dropped", answer_of(200, {{"x-a", " \tpadded \t "}, {"x-b", "   "}}, "b")},
      {"empty value", answer_of(502, {{"x-empty", ""}}, "{}")},
      {"names keep their spelling", answer_of(200, {{"Content-Type", "a"}, {"X-MiXeD", "b"}}, "")},
      {"similar names are not repeats", answer_of(200, {{"x-a", "1"}, {"x-ab", "2"}, {"x-b", "3"}}, "")},
      {"long value", answer_of(200, {{"x-long", long_value}}, "z")},
      {"non-ascii value bytes", answer_of(503, {{"content-type", "application/json"}}, "连接数已达上限")},
  };
  for (const auto& c : cases) {
    for (bool keep_alive : {true, false}) {
      // The prefix shows that the head is appended: text already in the string has to survive in
      // front of it.
      std::string head = "kept|";
      ASSERT_TRUE(append_whole_answer_head(c.answer, keep_alive, head)) << c.what;
      EXPECT_EQ(head, "kept|" + beast_head(c.answer, keep_alive)) << c.what << " keep_alive=" << keep_alive;
    }
  }
}

TEST(WholeAnswerHead, AnswersBeastReworksAreLeftToIt) {
  struct Case {
    const char* what;
    HttpAnswer answer;
  };
  const std::vector<Case> cases = {
      {"no content", answer_of(204, {}, "")},
      {"not modified", answer_of(304, {}, "")},
      {"informational", answer_of(101, {}, "")},
      {"own connection header", answer_of(200, {{"Connection", "keep-alive"}}, "x")},
      {"own length", answer_of(200, {{"content-length", "1"}}, "x")},
      {"own transfer coding", answer_of(200, {{"Transfer-Encoding", "chunked"}}, "x")},
      {"repeated name apart", answer_of(200, {{"set-cookie", "a=1"}, {"x-a", "1"}, {"Set-Cookie", "b=2"}}, "")},
      {"value longer than a Beast field", answer_of(200, {{"x-long", std::string(70000, 'v')}}, "")},
      {"status past the usual range", answer_of(600, {}, "")},
  };
  // A refusal must leave the string untouched, since half a head left in it would end up in front
  // of whatever is written next.
  for (const auto& c : cases) {
    std::string head = "kept";
    EXPECT_FALSE(append_whole_answer_head(c.answer, true, head)) << c.what;
    EXPECT_EQ(head, "kept") << c.what;
  }
}

}  // namespace
}  // namespace tolvane
