#include "net/upstream_url.hpp"

#include <vector>

namespace tolvane {
namespace {

bool is_version_segment(std::string_view segment) {
  if (segment.size() < 2 || (segment[0] != 'v' && segment[0] != 'V')) return false;
  for (char c : segment.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Byte offsets where the Unicode scalar values of a UTF-8 text start. A byte that is not a
// continuation byte starts a character, so malformed input still yields whole bytes.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

}  // namespace

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return std::string(base);
  const std::size_t slash = base.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? base : base.substr(slash + 1);
  if (is_version_segment(last) && path.size() > 2 && path.starts_with("v1/")) {
    path.remove_prefix(3);
  }
  std::string out;
  out.reserve(base.size() + 1 + path.size());
  out.append(base).append("/").append(path);
  return out;
}

std::string mask_secret(std::string_view secret) {
  if (secret.empty()) return {};
  const std::vector<std::size_t> starts = char_starts(secret);
  // A text of continuation bytes only has no start; count it as one character.
  const std::size_t count = starts.empty() ? 1 : starts.size();
  if (count <= 12) return "***";
  std::string out(secret.substr(0, starts[6]));
  out += "...";
  out += secret.substr(starts[count - 4]);
  return out;
}

}  // namespace tolvane
