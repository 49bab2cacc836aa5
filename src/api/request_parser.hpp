#pragma once
// Reading a request straight into an ApiRequest: Beast's HTTP/1 parser without its header
// container, which cost an allocation and a sorted insert per header line and then a copy
// of each line into the request. Handlers see what they saw before: names as sent, values
// without the blanks around them, repeated names kept next to their first occurrence, the
// body whole. Only the connection code and its tests include this header.
#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "api/router.hpp"

namespace tolvane {

class ApiRequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  // The request read so far; whole once is_done().
  ApiRequest& request() { return request_; }
  bool is_head() const { return verb_ == boost::beast::http::verb::head; }
  // The first Expect header asks for "100-continue".
  bool expects_continue() const { return expects_continue_; }
  // Whether the client keeps the connection: by the first Connection header's tokens and
  // the version ("close" ends an HTTP/1.1 connection; HTTP/1.0 needs "keep-alive").
  bool wants_keep_alive() const;

 private:
  void on_request_impl(boost::beast::http::verb verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  ApiRequest request_;
  boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
  int version_ = 11;
  std::string connection_;
  bool seen_connection_ = false;
  bool seen_expect_ = false;
  bool expects_continue_ = false;
};

}  // namespace tolvane
