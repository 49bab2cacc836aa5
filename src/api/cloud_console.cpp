/*
 * Supplies the console address compiled into the program, and its origin, derived from it once.
 */
#include "api/cloud_console.hpp"

#ifndef TOLVANE_CLOUD_CONSOLE_URL
#define TOLVANE_CLOUD_CONSOLE_URL "https://console.tolvane.app/"
#endif

namespace tolvane {

std::string_view cloud_console_url() { return TOLVANE_CLOUD_CONSOLE_URL; }

std::string_view cloud_console_origin() {
  // Static, so the returned view stays valid after the call.
  static const std::string origin = origin_of_console_url(cloud_console_url());
  return origin;
}

std::string origin_of_console_url(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace tolvane
