#pragma once
// A private X display (Xvfb) and D-Bus session bus for one desktop test: started on
// construction, ended on destruction. The test process's DISPLAY and DBUS_SESSION_BUS_ADDRESS
// point at them meanwhile, so GTK in the test and every child it starts use them.
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tolvane {

class XvfbDisplay {
 public:
  // Throws when Xvfb or the bus cannot start.
  explicit XvfbDisplay(int width = 1920, int height = 1080);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  const std::string& bus_address() const { return bus_address_; }
  // The variables a child process needs to reach this display and bus.
  std::vector<std::pair<std::string, std::string>> environment() const;
  // Writes a PNG of the whole screen (ImageMagick's import); false when that failed.
  bool screenshot(const std::string& png_path) const;

 private:
  pid_t xvfb_pid_ = -1;
  pid_t bus_pid_ = -1;
  std::string display_;
  std::string bus_address_;
  std::string saved_display_;
  std::string saved_bus_;
  bool had_display_ = false;
  bool had_bus_ = false;
};

// The display of this test process, started on first use and ended at exit. GTK connects to
// one display per process and cannot survive losing it, so in-process GTK tests use this one;
// a test that only starts child processes may make its own XvfbDisplay.
XvfbDisplay& test_display();

}  // namespace tolvane
