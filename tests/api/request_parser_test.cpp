// Requests read straight into an ApiRequest must look to handlers exactly as they did when
// read through Beast's message parser: method, target, header lines and their order, body,
// keep-alive, HEAD and the 100-continue expectation, for every shape of request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "api/request_parser.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Sends the same request bytes through Beast's own message parser and through ApiRequestParser,
// reduces both results to a Seen and compares them member by member. Beast's result is the
// reference, so a new case needs only its bytes and no expected values. One feed function drives
// both parsers through their common base, http::basic_parser<true>, which keeps differences in
// feeding out of the comparison.
struct Seen {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  bool keep_alive = false;
  bool head = false;
  bool expects_continue = false;
};

// Feeds the whole text; false when the parser did not reach the end of the message.
bool feed(http::basic_parser<true>& parser, const std::string& bytes) {
  // Without this, put returns after each element, such as the header, even if more bytes are at
  // hand. Eager parsing goes on into the body.
  parser.eager(true);
  std::size_t used = 0;
  while (!parser.is_done()) {
    beast::error_code ec;
    // A put may take fewer bytes than it is offered, so the next one starts after those already
    // used.
    const std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    // Stopping when nothing was consumed keeps a truncated request from looping forever.
    if (ec || n == 0) return false;
  }
  return true;
}

// What the server handed on before: Beast's message, copied line by line.
Seen through_beast_message(const std::string& bytes) {
  http::request_parser<http::string_body> parser;
  // EXPECT and not ASSERT, because a fatal check cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(feed(parser, bytes));
  const auto& message = parser.get();
  Seen seen;
  // method_string gives the text as received even when Beast has no verb for it, as with PURGEX.
  seen.method = std::string(message.method_string());
  seen.target = std::string(message.target());
  for (const auto& field : message) {
    seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  seen.body = message.body();
  seen.keep_alive = message.keep_alive();
  seen.head = message.method() == http::verb::head;
  const auto expect = message.find(http::field::expect);
  // The comparison ignores case, so "100-Continue" counts, while any other expectation leaves the
  // flag false.
  seen.expects_continue = expect != message.end() && beast::iequals(expect->value(), "100-continue");
  return seen;
}

// Keep-alive, HEAD and the expectation are asked of the parser itself; the request holds only the
// method, target, headers and body.
Seen through_request_parser(const std::string& bytes) {
  ApiRequestParser parser;
  EXPECT_TRUE(feed(parser, bytes));
  Seen seen;
  seen.keep_alive = parser.wants_keep_alive();
  seen.head = parser.is_head();
  seen.expects_continue = parser.expects_continue();
  ApiRequest& request = parser.request();
  seen.method = request.method;
  seen.target = request.target;
  seen.headers = request.headers;
  seen.body = request.body;
  return seen;
}

TEST(RequestParser, HandlersSeeWhatBeastsMessageGaveThem) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Beast puts a repeated header name right after its earlier lines, so "repeated names apart" is
  // expected as X-A, x-a, X-A, Host, Accept, x-b, each name in its own spelling. The chunked body
  // joins to "hello, world", without sizes or extension. The connection cases cover the defaults
  // of both HTTP versions, a token within a list and two separate lines.
  const std::vector<Case> cases = {
      {"post with a length",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Type: application/json\r\n"
       "Content-Length: 11\r\n\r\n{\"a\":\"b c\"}"},
      {"get without a body", "GET /health?x=1&y=%20 HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"repeated names apart",
       "GET / HTTP/1.1\r\nX-A: 1\r\nHost: h\r\nx-a: 2\r\nAccept: */*\r\nX-A: 3\r\nx-b: 4\r\n\r\n"},
      {"blanks around values and an empty one",
       "GET / HTTP/1.1\r\nHost:   h  \r\nX-Pad: \t padded value \t\r\nX-Empty:\r\nX-Blank:   \r\n\r\n"},
      {"chunked body with a trailer",
       "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n"},
      {"http/1.0 without keep-alive", "GET / HTTP/1.0\r\nHost: h\r\n\r\n"},
      {"http/1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"},
      {"closing http/1.1", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"close among other tokens", "GET / HTTP/1.1\r\nConnection: upgrade, Close\r\n\r\n"},
      {"two connection headers", "GET / HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n"},
      {"asks to continue",
       "POST /x HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\nok"},
      {"another expectation", "POST /x HTTP/1.1\r\nExpect: something\r\nContent-Length: 0\r\n\r\n"},
      {"head", "HEAD /health HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"method Beast does not know", "PURGEX /cache HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"options with an origin", "OPTIONS /v1/messages HTTP/1.1\r\nOrigin: http://a.example\r\n"
                                 "Access-Control-Request-Method: POST\r\n\r\n"},
      {"non-ascii bytes in a value", "GET / HTTP/1.1\r\nX-Title: \xe4\xbd\xa0\xe5\xa5\xbd\r\n\r\n"},
      {"body of zero length", "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen expected = through_beast_message(c.bytes);
    const Seen seen = through_request_parser(c.bytes);
    EXPECT_EQ(seen.method, expected.method);
    EXPECT_EQ(seen.target, expected.target);
    // Compares the lists as they stand, so the order, the letter case of names and repeated lines
    // all count.
    EXPECT_EQ(seen.headers, expected.headers);
    EXPECT_EQ(seen.body, expected.body);
    EXPECT_EQ(seen.keep_alive, expected.keep_alive);
    EXPECT_EQ(seen.head, expected.head);
    EXPECT_EQ(seen.expects_continue, expected.expects_continue);
  }
}

}  // namespace
}  // namespace tolvane
