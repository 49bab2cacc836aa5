#pragma once
// The typed query strings of the management API: the statistics views' `StatsQuery` and the
// configuration API's `ConfigQuery`. Values are kept exactly as sent (no trimming, defaults
// or clamping); each endpoint applies its own. A query that does not fit is refused before
// the handler runs (`query_refusal_answer` in router.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tolvane {

struct StatsQuery {
  std::optional<std::string> model;
  std::optional<std::uint32_t> hours;
  std::optional<std::uint32_t> limit;
};

struct ConfigQuery {
  std::optional<std::string> secrets;
  std::optional<std::string> section;
  std::optional<bool> dry_run;
  std::optional<bool> download;
};

enum class StatsQueryField { model, hours, limit, ignored };
enum class ConfigQueryField { secrets, section, dry_run, download, ignored };

// Keys are compared byte for byte: "Model" is ignored like any unknown key.
StatsQueryField match_stats_query_field(std::string_view key);
ConfigQueryField match_config_query_field(std::string_view key);

// Reads the query string (the part after "?", without it) by the form-urlencoded rules. The
// error message describes the fault (a field given twice, a value that is no number or flag).
Result<StatsQuery> parse_stats_query(std::string_view query);
Result<ConfigQuery> parse_config_query(std::string_view query);

// Decodes one form-urlencoded component: "+" is a blank, "%XX" a byte, anything else (also a
// "%" without two hexadecimal digits) as is; ill-formed UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view component);

}  // namespace tolvane
