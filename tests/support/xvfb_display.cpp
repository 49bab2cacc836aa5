/*
 * Starts Xvfb and then a session D-Bus daemon through one fork-and-pipe helper, which returns the
 * line each program writes once it is ready. The environment of this process is changed only after
 * both have answered. Its earlier values are saved before that and put back on destruction, after
 * both children have been ended.
 */
#include "support/xvfb_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/child_process.hpp"

namespace tolvane {
namespace {

// Starts argv with "@FD@" replaced by the write end of a pipe, and returns the first line
// the program writes there (Xvfb's -displayfd and dbus-daemon's --print-address both do).
std::string start_and_read_line(std::vector<std::string> argv, pid_t& pid_out) {
  // The pipe has no close-on-exec flag, so a write end numbered 7 is still descriptor 7 in the
  // program after execvp.
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  for (auto& a : argv) {
    if (const auto at = a.find("@FD@"); at != std::string::npos) {
      a.replace(at, 4, std::to_string(fds[1]));
    }
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child leads a process group whose id is its own pid; that is why end_process can signal
  // -pid and reach its descendants too.
  if (pid == 0) {
    ::close(fds[0]);
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  pid_out = pid;
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  // Polls that bring nothing count 250 ms each, so 120 of them make up the 30-second limit.
  for (int waited = 0; waited < 30000 && line.find('\n') == std::string::npos;) {
    if (::poll(&p, 1, 250) <= 0) {
      waited += 250;
      continue;
    }
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // A read of 0 means that no write end is open any more, as after a failed execvp. It can be
    // seen here because the parent has closed its own copy.
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  const auto end = line.find('\n');
  if (end == std::string::npos) throw std::runtime_error("no answer from " + argv[0]);
  return line.substr(0, end);
}

void end_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  // Allows about two seconds (100 times 20 ms) for a normal end. The waitpid that sees the exit
  // also reaps the child.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(20000);
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The flag keeps a variable that was unset apart from one that was set to an empty text.
void restore(const char* name, bool had, const std::string& value) {
  if (had) {
    ::setenv(name, value.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

XvfbDisplay::XvfbDisplay(int width, int height) {
  if (const char* d = std::getenv("DISPLAY")) had_display_ = true, saved_display_ = d;
  if (const char* b = std::getenv("DBUS_SESSION_BUS_ADDRESS")) had_bus_ = true, saved_bus_ = b;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  display_ = ":" + start_and_read_line({"Xvfb", "-displayfd", "@FD@", "-screen", "0", screen,
                                        "-nolisten", "tcp", "-noreset"},
                                       xvfb_pid_);
  // The destructor does not run when the constructor throws, so Xvfb has to be ended here.
  try {
    bus_address_ = start_and_read_line(
        {"dbus-daemon", "--session", "--nofork", "--print-address=@FD@"}, bus_pid_);
  } catch (...) {
    end_process(xvfb_pid_);
    throw;
  }
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
}

XvfbDisplay::~XvfbDisplay() {
  end_process(bus_pid_);
  end_process(xvfb_pid_);
  restore("DISPLAY", had_display_, saved_display_);
  restore("DBUS_SESSION_BUS_ADDRESS", had_bus_, saved_bus_);
}

std::vector<std::pair<std::string, std::string>> XvfbDisplay::environment() const {
  return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_address_}, {"NO_AT_BRIDGE", "1"}};
}

bool XvfbDisplay::screenshot(const std::string& png_path) const {
  return run_command({"import", "-display", display_, "-window", "root", png_path}).exit_code == 0;
}

XvfbDisplay& test_display() {
  static XvfbDisplay display;
  return display;
}

}  // namespace tolvane
