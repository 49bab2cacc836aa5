#pragma once
// Why the rule compressor left a text as it was. The names are the system's own texts (the
// compression preview, the benchmark's table); the road compares the values.
#include <string_view>

namespace tolvane {

enum class SkipReason { none, low_gain, below_threshold, has_error, scope, code_guard };

// "" for none, else "low_gain", "below_threshold", "has_error", "scope", "code_guard".
std::string_view skip_reason_name(SkipReason reason);

}  // namespace tolvane
