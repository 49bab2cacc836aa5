#pragma once
// TOML text of a parsed tree, in one fixed layout: in every table the plain keys first, then
// the arrays of tables, then the sub-tables, each sub-table as its own "[a.b]" section; keys
// in ascending byte order; arrays and the tables inside them on one line. A table holding
// nothing but sub-tables or arrays of tables gets no header of its own. Included only by the
// files that read or write TOML.
#include <string>

#include <toml++/toml.h>

#include "common/result.hpp"

namespace tolvane {

// Fails only for a key or string that is not valid UTF-8.
Result<std::string> write_toml(const toml::table& root);

}  // namespace tolvane
