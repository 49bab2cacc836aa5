/*
 * Decides first whether an answer can be written directly, and touches the output text only after
 * that, so a refusal leaves it as it was. An accepted head is measured, given room in one
 * reservation, then appended piece by piece in wire order. The body is not written here; only its
 * size is used, for the length line.
 */
#include "api/answer_head.hpp"

#include <charconv>
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "common/unicode.hpp"
#include "net/http_headers.hpp"

namespace tolvane {
namespace {

// Beast keeps a field's name and value in 16-bit offsets; anything near that goes through it.
constexpr std::size_t kLongestLine = 8 * 1024;

// Headers Beast sets or merges itself when it frames an answer.
bool is_framing_header(std::string_view name) {
  return ascii_equals_ignore_case(name, "connection") || ascii_equals_ignore_case(name, "content-length") ||
         ascii_equals_ignore_case(name, "transfer-encoding");
}

bool written_as_is(const HttpAnswer& answer) {
  // 1xx, 204 and 304 carry no body of their own; Beast frames them differently.
  if (answer.status < 200 || answer.status > 599 || answer.status == 204 || answer.status == 304) {
    // The upper and lower bounds also guarantee a three-digit code, which the digit arithmetic
    // further down relies on.
    return false;
  }
  const auto& headers = answer.headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string& name = headers[i].first;
    if (name.size() > kLongestLine || headers[i].second.size() > kLongestLine) return false;
    if (is_framing_header(name)) return false;
    // Beast moves a repeated name next to its first occurrence.
    for (std::size_t j = 0; j < i; ++j) {
      // Names are compared without regard to case, so "X-Tag" followed by "x-tag" counts as a
      // repeat. The size test just spares the full comparison.
      if (headers[j].first.size() == name.size() && ascii_equals_ignore_case(headers[j].first, name)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool append_whole_answer_head(const HttpAnswer& answer, bool keep_alive, std::string& out) {
  if (!written_as_is(answer)) return false;
  namespace http = boost::beast::http;
  static constexpr std::string_view kVersion = "HTTP/1.1 ";
  static constexpr std::string_view kClose = "Connection: close\r\n";
  static constexpr std::string_view kLength = "Content-Length: ";
  const auto reason = http::obsolete_reason(static_cast<http::status>(answer.status));
  char length[24];
  const auto [length_end, ec] = std::to_chars(length, length + sizeof length, answer.body.size());
  // The first 4 is three status digits and a space, the 2 a line end, the last 4 the line end plus
  // the blank line. Header values count untrimmed, so the sum may be slightly high but not low.
  std::size_t size = kVersion.size() + 4 + reason.size() + 2 + kLength.size() +
                     static_cast<std::size_t>(length_end - length) + 4;
  if (!keep_alive) size += kClose.size();
  for (const auto& [name, value] : answer.headers) size += name.size() + value.size() + 4;
  out.reserve(out.size() + size);

  const unsigned code = answer.status;
  // For 404 this gives 404 / 100 = 4, 40 % 10 = 0 and 404 % 10 = 4.
  const char digits[4] = {static_cast<char>('0' + code / 100),
                          static_cast<char>('0' + (code / 10) % 10),
                          static_cast<char>('0' + code % 10), ' '};
  out.append(kVersion).append(digits, 4).append(reason.data(), reason.size()).append("\r\n");
  for (const auto& [name, value] : answer.headers) {
    out.append(name).append(": ").append(trim_header_blanks(value)).append("\r\n");
  }
  if (!keep_alive) out.append(kClose);
  out.append(kLength).append(length, length_end).append("\r\n\r\n");
  return true;
}

}  // namespace tolvane
