#pragma once
// A temporary home and data folder for a whole test binary: HOME and BRASQUEL_DATA_DIR point
// into a fresh folder and the variables naming a user's configuration are cleared, so nothing
// reads or creates files in the user's own. Define one at namespace scope in the binary so it
// is set before main, so before anything fixes the paths.
#include <string_view>

#include "support/temp_dir.hpp"

namespace tolvane {

class PrivateHome {
 public:
  explicit PrivateHome(std::string_view prefix);

 private:
  TempDir dir_;
};

}  // namespace tolvane
