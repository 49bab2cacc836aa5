/*
 * Trims the setting and compares it ignoring case: " 1H " gives one_hour.
 */
#include "config/write_ttl.hpp"

#include "common/unicode.hpp"

namespace tolvane {

WriteTtl write_ttl_from(std::string_view setting) {
  return ascii_equals_ignore_case(trim(setting), "1h") ? WriteTtl::one_hour : WriteTtl::five_minutes;
}

}  // namespace tolvane
