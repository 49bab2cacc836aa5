/*
 * Rethrows the captured exception to learn its type, then logs one warning; a null pointer logs
 * nothing.
 */
#include "config/log_exception.hpp"

#include <string>

#include "config/service_log.hpp"

namespace tolvane {

void log_escaped_exception(std::exception_ptr error, std::string_view what) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log_warning(std::string(what) + ": " + e.what());
  } catch (...) {
    log_warning(what);
  }
}

}  // namespace tolvane
