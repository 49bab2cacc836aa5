#pragma once
// The machine-readable description of the configuration document: sections, their keys, the
// settings that need a restart, the allowed texts of enumerated settings and usage notes.
#include "common/json_writer.hpp"

namespace tolvane {

// The same document on every call, whatever configuration is in force.
Json build_config_schema();

}  // namespace tolvane
