#include "api/request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "net/http_headers.hpp"

namespace tolvane {
namespace beast = boost::beast;
namespace http = beast::http;

bool ApiRequestParser::wants_keep_alive() const {
  http::token_list tokens{connection_};
  if (version_ >= 11) return !tokens.exists("close");
  return tokens.exists("keep-alive");
}

void ApiRequestParser::on_request_impl(http::verb verb, string_view method, string_view target,
                                       int version, error_code&) {
  verb_ = verb;
  version_ = version;
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  request_.headers.reserve(16);
}

void ApiRequestParser::on_field_impl(http::field name, string_view name_string,
                                     string_view value, error_code&) {
  value = trim_header_blanks(std::string_view(value.data(), value.size()));
  if (name == http::field::connection && !seen_connection_) {
    seen_connection_ = true;
    connection_.assign(value.data(), value.size());
  }
  if (name == http::field::expect && !seen_expect_) {
    seen_expect_ = true;
    expects_continue_ = beast::iequals(value, "100-continue");
  }
  // After the last line of the same name, if any: lines of one name stay together.
  auto& headers = request_.headers;
  auto at = headers.end();
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (it->first.size() == name_string.size() && beast::iequals(it->first, name_string)) {
      at = it + 1;
    }
  }
  headers.emplace(at, std::string(name_string.data(), name_string.size()),
                  std::string(value.data(), value.size()));
}

void ApiRequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                         error_code& ec) {
  if (!length) return;
  if (*length > request_.body.max_size()) {
    ec = http::error::buffer_overflow;
    return;
  }
  request_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t ApiRequestParser::on_body_impl(string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t ApiRequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace tolvane
