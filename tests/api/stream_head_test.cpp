// The head of a streamed answer formatted directly must be the bytes Beast's serializer writes
// for the same chunked head; the answers Beast would rework are left to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/beast/http.hpp>

#include "api/beast_head_reference.hpp"
#include "api/stream_head.hpp"

namespace tolvane {
namespace {

namespace http = boost::beast::http;

// What the server wrote for a streamed answer before: Beast's empty-body head, chunked.
std::string beast_chunked_head(const HttpAnswer& answer, bool keep_alive) {
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  http::response<http::empty_body> head{static_cast<http::status>(answer.status), 11};
  // Uses insert rather than set, because set would replace an earlier field of the same name.
  for (const auto& [name, value] : answer.headers) head.base().insert(name, value);
  head.keep_alive(keep_alive);
  // The framing calls come after the answer's own headers. That order matters, since the heads are
  // compared byte for byte.
  head.chunked(true);
  return beast_serialized_head(head);
}

TEST(StreamedAnswerHead, SameBytesAsBeastsChunkedHead) {
  struct Case {
    const char* what;
    HttpAnswer answer;
  };
  const std::vector<Case> cases = {
      {"event stream with cors and diagnosis headers",
       answer_of(200, {{"content-type", "text/event-stream"},
                       {"X-Vesk-Cache-Cause", "new_conversation"},
                       {"X-Vesk-Cache-Relation", "new"},
                       {"access-control-allow-origin", "*"},
                       {"vary", "Origin"}})},
      {"no headers", answer_of(200, {})},
      {"upstream error status streamed", answer_of(429, {{"content-type", "text/event-stream"}})},
      {"status without a usual reason", answer_of(299, {{"x-a", "1"}})},
      {"blanks around values are dropped", answer_of(200, {{"x-a", " \tpadded \t "}})},
      {"names keep their spelling", answer_of(200, {{"Content-Type", "a"}, {"X-MiXeD", "b"}})},
  };
  for (const auto& c : cases) {
    for (bool keep_alive : {true, false}) {
      // Text already in the buffer must survive, which shows that the head is appended and not
      // assigned.
      std::string head = "kept|";
      ASSERT_TRUE(append_streamed_answer_head(c.answer, keep_alive, head)) << c.what;
      EXPECT_EQ(head, "kept|" + beast_chunked_head(c.answer, keep_alive))
          << c.what << " keep_alive=" << keep_alive;
    }
  }
}

TEST(StreamedAnswerHead, AnswersBeastReworksOrWithABodyAreLeftAlone) {
  struct Case {
    const char* what;
    HttpAnswer answer;
  };
  // Statuses 204 and 101 carry no body under HTTP, so a chunked head does not fit them. In the
  // last row "Set-Cookie" repeats "set-cookie", because field names compare without case, and
  // another field stands between the two.
  const std::vector<Case> cases = {
      {"a body of its own", answer_of(200, {{"content-type", "text/event-stream"}}, "data: x\n\n")},
      {"no content", answer_of(204, {})},
      {"informational", answer_of(101, {})},
      {"own transfer coding", answer_of(200, {{"Transfer-Encoding", "chunked"}})},
      {"own connection header", answer_of(200, {{"Connection", "keep-alive"}})},
      {"repeated name apart", answer_of(200, {{"set-cookie", "a=1"}, {"x-a", "1"}, {"Set-Cookie", "b=2"}})},
  };
  for (const auto& c : cases) {
    std::string head = "kept";
    EXPECT_FALSE(append_streamed_answer_head(c.answer, true, head)) << c.what;
    // A refusal must leave the buffer as it was, so that a caller can turn to Beast without first
    // removing half a head.
    EXPECT_EQ(head, "kept") << c.what;
  }
}

}  // namespace
}  // namespace tolvane
