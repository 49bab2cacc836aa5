#pragma once
// The gui.log lines written after this object was made (the desktop log of the process paths),
// without their time stamps, for tests that look for what a behaviour logs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

class GuiLogTail {
 public:
  GuiLogTail();
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;
  std::size_t count_containing(std::string_view text) const;

 private:
  std::uintmax_t start_ = 0;
};

}  // namespace tolvane
