/*
 * Maps a skip reason to its fixed text by a switch without a default, so compilers can warn when a
 * new reason is not handled.
 */
#include "compress/skip_reason.hpp"

namespace tolvane {

std::string_view skip_reason_name(SkipReason reason) {
  switch (reason) {
    case SkipReason::low_gain:
      return "low_gain";
    case SkipReason::below_threshold:
      return "below_threshold";
    case SkipReason::has_error:
      return "has_error";
    case SkipReason::scope:
      return "scope";
    case SkipReason::code_guard:
      return "code_guard";
    case SkipReason::none:
      break;
  }
  return "";
}

}  // namespace tolvane
