#pragma once
// The configuration write shared by the replace, patch, import and validate endpoints: checks
// a whole or partial change, turns it into a candidate configuration, then reports what would
// happen (dry run) or applies it to the running service and writes the file.
#include <variant>

#include "api/config_secrets.hpp"
#include "common/json_writer.hpp"

namespace tolvane {

struct AppState;

struct ConfigChangeFlags {
  bool merge = true;            // merge key by key; false: each given section replaces the old
  bool strict_unknown = false;  // an unknown key refuses the change instead of being ignored
  bool dry_run = false;         // check and report only
};

// The report (a JSON object) or the first refusal, always status 400. Nothing has changed
// when it refuses; an applied change has no rollback, a failed save only adds warnings.
std::variant<Json, ConfigApiError> apply_config_change(AppState& state, const Json& body,
                                                       ConfigChangeFlags flags);

}  // namespace tolvane
