#pragma once
// What is in force in the running service: the values that decide routing and shaping (the
// cache group as the shared cache layer was compiled), derived upstream addresses, counts
// instead of long lists, and the revision. Holds no secret.
#include "common/json_writer.hpp"

namespace tolvane {

struct AppState;

// Reads one snapshot and one cache layer, one lock at a time; never changes the state.
Json build_effective_summary(const AppState& state);

}  // namespace tolvane
