#pragma once
// HTTP header lists as plain values, shared by the server side (inbound client headers) and
// the upstream client. Names are compared without regard to ASCII case, as HTTP requires.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

// Headers in the order they were received or are to be sent; a name may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool header_name_equals(std::string_view a, std::string_view b);

// The first value under `name` (raw bytes, untrimmed), or nothing when absent.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// Every byte is a visible ASCII character (0x20..0x7E) or a tab: the only header texts the
// gateway reads as text.
bool is_visible_header_text(std::string_view value);

// May be sent as a header value: no control character other than tab (so never CR, LF or
// NUL); bytes above 0x7F are allowed as opaque data.
bool is_valid_header_value(std::string_view value);

// A non-empty HTTP token (letters, digits and !#$%&'*+-.^_`|~): valid header names and methods.
bool is_http_token(std::string_view text);

// Spaces and tabs removed from both ends.
std::string_view trim_header_blanks(std::string_view text);

// The first value of the header trimmed, when every byte of it is visible ASCII or a tab;
// the empty text when the header is absent or holds any other byte.
std::string read_header_text(const HeaderList& headers, std::string_view name);

}  // namespace tolvane
