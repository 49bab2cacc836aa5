#include "api/query_params.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "common/unicode.hpp"

namespace tolvane {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct FormPair {
  std::string name;   // decoded
  std::string value;  // decoded
  std::string_view raw_value;  // as sent
};

// Name and value pairs in order; empty pieces between "&" are skipped.
std::vector<FormPair> form_pairs(std::string_view query) {
  std::vector<FormPair> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.push_back({form_decode(piece), std::string(), std::string_view()});
    } else {
      const std::string_view raw = piece.substr(eq + 1);
      pairs.push_back({form_decode(piece.substr(0, eq)), form_decode(raw), raw});
    }
  }
  return pairs;
}

// An optional "+" and one or more decimal digits, at most 4294967295. The sign may be sent
// as "%2B" or, as people write it, as a bare "+" (which the form rules would read as a blank):
// "hours=+48" means 48, while a blank anywhere else is refused.
Result<std::uint32_t> read_u32(std::string_view name, std::string_view raw) {
  std::string value;
  if (!raw.empty() && raw.front() == '+') {
    value = "+" + form_decode(raw.substr(1));
  } else {
    value = form_decode(raw);
  }
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t number = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > std::numeric_limits<std::uint32_t>::max()) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    return make_error("invalid value for `" + std::string(name) + "`: \"" + std::string(value) +
                      "\" is not an unsigned 32-bit integer");
  }
  return static_cast<std::uint32_t>(number);
}

Result<bool> read_flag(std::string_view name, std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return make_error("invalid value for `" + std::string(name) + "`: \"" + std::string(value) +
                    "\" is neither true nor false");
}

Error duplicate_field(std::string_view name) {
  return make_error("duplicate field `" + std::string(name) + "`");
}

// Sets `slot` from a converted value unless it is set already.
template <class T>
std::optional<Error> set_once(std::optional<T>& slot, std::string_view name, Result<T> value) {
  if (slot.has_value()) return duplicate_field(name);
  if (!value.ok()) return value.error();
  slot = std::move(value.value());
  return std::nullopt;
}

}  // namespace

std::string form_decode(std::string_view component) {
  std::string bytes;
  bytes.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < component.size() && hex_value(component[i + 1]) >= 0 &&
               hex_value(component[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(component[i + 1]) * 16 + hex_value(component[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return valid_utf8(bytes) ? bytes : utf8_lossy(bytes);
}

StatsQueryField match_stats_query_field(std::string_view key) {
  if (key == "model") return StatsQueryField::model;
  if (key == "hours") return StatsQueryField::hours;
  if (key == "limit") return StatsQueryField::limit;
  return StatsQueryField::ignored;
}

ConfigQueryField match_config_query_field(std::string_view key) {
  if (key == "secrets") return ConfigQueryField::secrets;
  if (key == "section") return ConfigQueryField::section;
  if (key == "dry_run") return ConfigQueryField::dry_run;
  if (key == "download") return ConfigQueryField::download;
  return ConfigQueryField::ignored;
}

Result<StatsQuery> parse_stats_query(std::string_view query) {
  StatsQuery out;
  for (auto& [name, value, raw] : form_pairs(query)) {
    std::optional<Error> error;
    switch (match_stats_query_field(name)) {
      case StatsQueryField::model:
        error = set_once(out.model, name, Result<std::string>(std::move(value)));
        break;
      case StatsQueryField::hours:
        error = set_once(out.hours, name, read_u32(name, raw));
        break;
      case StatsQueryField::limit:
        error = set_once(out.limit, name, read_u32(name, raw));
        break;
      case StatsQueryField::ignored:
        break;
    }
    if (error) return std::move(*error);
  }
  return out;
}

Result<ConfigQuery> parse_config_query(std::string_view query) {
  ConfigQuery out;
  for (auto& [name, value, raw] : form_pairs(query)) {
    std::optional<Error> error;
    switch (match_config_query_field(name)) {
      case ConfigQueryField::secrets:
        error = set_once(out.secrets, name, Result<std::string>(std::move(value)));
        break;
      case ConfigQueryField::section:
        error = set_once(out.section, name, Result<std::string>(std::move(value)));
        break;
      case ConfigQueryField::dry_run:
        error = set_once(out.dry_run, name, read_flag(name, value));
        break;
      case ConfigQueryField::download:
        error = set_once(out.download, name, read_flag(name, value));
        break;
      case ConfigQueryField::ignored:
        break;
    }
    if (error) return std::move(*error);
  }
  return out;
}

}  // namespace tolvane
