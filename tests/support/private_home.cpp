/*
 * Overwrites process environment variables with paths inside a folder the object owns; destroying
 * the object does not restore the old values.
 */
#include "support/private_home.hpp"

#include <cstdlib>

namespace tolvane {

PrivateHome::PrivateHome(std::string_view prefix) : dir_(prefix) {
  ::setenv("HOME", dir_.path().c_str(), 1);
  ::setenv("BRASQUEL_DATA_DIR", (dir_.path() / ".tolvane").c_str(), 1);
  for (const char* name : {"USERPROFILE", "BRASQUEL_CONFIG", "BRASQUEL_CONFIG_KEY"}) {
    ::unsetenv(name);
  }
}

}  // namespace tolvane
