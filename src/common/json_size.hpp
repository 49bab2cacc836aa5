#pragma once
// The length of a value's compact text without the text: for sizes kept in memory budgets.
#include <cstddef>

#include "common/json_writer.hpp"

namespace tolvane {

// The length of the compact text (write_json and write_json_in_order give the same length),
// counted without writing it where no escape, non-ASCII byte or float needs the writer.
std::size_t compact_json_size(const Json& value);

}  // namespace tolvane
