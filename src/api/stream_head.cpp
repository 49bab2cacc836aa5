#include "api/stream_head.hpp"

#include <string_view>

#include "api/answer_head.hpp"

namespace tolvane {

bool append_streamed_answer_head(const HttpAnswer& answer, bool keep_alive, std::string& out) {
  // A whole answer's head of an empty body ends with its length line; a chunked head has the
  // framing line in that place and is otherwise the same.
  static constexpr std::string_view kNoLength = "Content-Length: 0\r\n\r\n";
  static constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n\r\n";
  if (!answer.body.empty()) return false;
  out.reserve(out.size() + 256);
  if (!append_whole_answer_head(answer, keep_alive, out)) return false;
  out.replace(out.size() - kNoLength.size(), kNoLength.size(), kChunked);
  return true;
}

}  // namespace tolvane
