// What the server wrote before it formatted answer heads itself: Beast's serializer, for the
// tests that compare the two byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

#include "common/http_answer.hpp"

namespace tolvane {

// The head Beast's serializer writes for the message, up to and including the blank line.
template <class Body>
std::string beast_serialized_head(boost::beast::http::response<Body>& message) {
  boost::beast::http::response_serializer<Body> serializer{message};
  serializer.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!serializer.is_header_done()) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto& buffer : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      serializer.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return out;
}

inline HttpAnswer answer_of(std::uint16_t status,
                            std::vector<std::pair<std::string, std::string>> headers,
                            std::string body = {}) {
  HttpAnswer answer;
  answer.status = status;
  answer.headers = std::move(headers);
  answer.body = std::move(body);
  return answer;
}

}  // namespace tolvane
