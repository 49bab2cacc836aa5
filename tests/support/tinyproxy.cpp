/*
 * Probes for a free loopback port, writes a configuration for it into a temporary directory, runs
 * tinyproxy as a child process and takes an accepted connection as the sign that it is up. Log,
 * pid file and captured stderr live in that same directory, so the destructor drops the child
 * before the directory member is destroyed.
 */
#include "support/tinyproxy.hpp"

#include <stdexcept>
#include <unistd.h>

namespace tolvane {

bool TinyProxy::available() {
  return access("/usr/bin/tinyproxy", X_OK) == 0 || access("/usr/sbin/tinyproxy", X_OK) == 0;
}

TinyProxy::TinyProxy() {
  if (!available()) throw std::runtime_error("tinyproxy is not installed (scripts/setup)");
  // A free port can be taken by someone else between the probe and tinyproxy's bind: retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    const std::string config =
        "Port " + std::to_string(port_) + "\n" +
        "Listen 127.0.0.1\n"
        "Timeout 60\n"
        "Allow 127.0.0.1\n"
        "MaxClients 100\n"
        "LogLevel Info\n"
        "LogFile \"" + (dir_ / "tinyproxy.log").string() + "\"\n"
        "PidFile \"" + (dir_ / "tinyproxy.pid").string() + "\"\n"
        "DisableViaHeader No\n";
    const auto path = dir_.write_file("tinyproxy.conf", config);
    ProcessOptions options;
    options.stderr_path = (dir_ / "stderr.txt").string();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", path.string()}, options);
    // A failed wait costs up to 5 seconds, so five attempts can take about 25 before the throw.
    if (wait_for_port(port_, std::chrono::seconds(5))) return;
    process_.reset();
  }
  throw std::runtime_error("tinyproxy did not start: " + read_file_text(dir_ / "stderr.txt"));
}

TinyProxy::~TinyProxy() { process_.reset(); }

std::string TinyProxy::log_text() const { return read_file_text(dir_ / "tinyproxy.log"); }

}  // namespace tolvane
