#pragma once
// The checks a candidate configuration must pass before a change is applied: ports, hosts,
// addresses, enumerations, regular expressions, provider names and the references between
// sections. Pure: the first error wins; warnings never stop a change.
#include <optional>
#include <string>
#include <vector>

#include "api/config_secrets.hpp"
#include "common/json_writer.hpp"
#include "config/config.hpp"

namespace tolvane {

// Runs every check on the whole candidate in a fixed order. `body` is the prepared change:
// a reference the change itself names is an error, one it does not name only a warning.
std::optional<ConfigApiError> check_config_candidate(const Config& candidate, const Json& body,
                                                     std::vector<std::string>& warnings);

}  // namespace tolvane
