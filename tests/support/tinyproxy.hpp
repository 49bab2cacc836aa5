#pragma once
// Debian's tinyproxy, started by a test on a free loopback port with a generated
// configuration, and stopped with the object.
#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {

class TinyProxy {
 public:
  // Starts the proxy and waits until it accepts connections. Throws when tinyproxy is not
  // installed or does not come up.
  TinyProxy();
  ~TinyProxy();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The proxy's log so far (one line per connection it served, among others).
  std::string log_text() const;
  static bool available();

 private:
  TempDir dir_{"tolvane-tinyproxy"};
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tolvane
