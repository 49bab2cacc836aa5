// Every test of this binary runs with a temporary home and data folder: nothing reads or
// creates files in the user's own. Set before main, so before anything fixes the paths.
#include <cstdlib>

#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

struct PrivateHome {
  TempDir dir{"tolvane-shell-home"};
  PrivateHome() {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("BRASQUEL_DATA_DIR", (dir.path() / ".tolvane").c_str(), 1);
    for (const char* name : {"USERPROFILE", "BRASQUEL_CONFIG", "BRASQUEL_CONFIG_KEY"}) {
      ::unsetenv(name);
    }
  }
};

const PrivateHome private_home;

}  // namespace
}  // namespace tolvane
