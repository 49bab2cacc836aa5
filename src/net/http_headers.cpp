/*
 * Looks up, checks and trims header text over plain lists and views, keeping no state;
 * read_header_text chains the lookup, the visibility check and the trim, which the other functions
 * offer as single steps.
 */
#include "net/http_headers.hpp"

#include "common/unicode.hpp"

namespace tolvane {

bool header_name_equals(std::string_view a, std::string_view b) {
  return ascii_equals_ignore_case(a, b);
}

// The view points into the list, so it lasts only while that entry is neither changed nor
// destroyed.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (header_name_equals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool is_visible_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  // Read as unsigned so that bytes from 0x80 up compare above 0x20; as negative chars they would
  // be refused. The empty text passes.
  for (unsigned char c : value) {
    if (!((c >= 0x20 && c != 0x7F) || c == '\t')) return false;
  }
  return true;
}

bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) ==
                      std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string_view trim_header_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string read_header_text(const HeaderList& headers, std::string_view name) {
  const auto value = find_header(headers, name);
  // Tested before trimming, so a single byte such as 0xC3 empties the whole result.
  if (!value || !is_visible_header_text(*value)) return {};
  return std::string(trim_header_blanks(*value));
}

}  // namespace tolvane
