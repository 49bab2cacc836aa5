// Start-up of the desktop against the headless service, side by side in one run: the time from
// starting `tolvane` until its service is ready (the desktop: the starter's ready line in
// gui.log; headless: GET "/health" answers), as a ratio of the desktop over the headless start,
// and the resident memory of each process once idle.
//
// Usage: bench_desktop_startup [path-to-tolvane] [rounds]  (default: ../tolvane beside this
// program, 5 rounds)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool health_answers(std::uint16_t port) {
  const auto answer = testing::raw_request(port, testing::make_request("GET", "/health"));
  return answer && answer->status == 200;
}

struct Run {
  double ready_ms = -1;
  long idle_rss_kib = -1;
};

// One start with a fresh home; `desktop` with the display's variables, else without any.
Run start_once(const std::string& program, const XvfbDisplay& display, bool desktop) {
  TempDir home("tolvane-bench-desktop");
  const auto port = static_cast<std::uint16_t>(free_loopback_port());
  home.write_file("data/config.json",
                  R"({"server":{"host":"127.0.0.1","port":)" + std::to_string(port) + "}}");
  std::filesystem::create_directories(home.path() / "run");
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
  ProcessOptions options;
  options.set_env = {{"HOME", home.path().string()},
                     {"BRASQUEL_DATA_DIR", (home.path() / "data").string()},
                     {"XDG_RUNTIME_DIR", (home.path() / "run").string()}};
  if (desktop) {
    for (const auto& variable : display.environment()) options.set_env.push_back(variable);
  } else {
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  }
  const auto gui_log = home.path() / "data" / "gui.log";
  const auto started = Clock::now();
  ChildProcess process({program}, options);
  Run run;
  while (Clock::now() - started < 60s) {
    const bool ready = desktop ? read_file_text(gui_log).find("[Vesk] 内嵌服务就绪") != std::string::npos
                               : health_answers(port);
    if (ready) {
      run.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(3s);  // idle
  run.idle_rss_kib = rss_kib(process.pid());
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  const std::string program = tolvane_path(argc, argv);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  XvfbDisplay display;
  std::vector<double> headless_ms, desktop_ms, headless_rss, desktop_rss;
  for (int i = 0; i < rounds; ++i) {
    // Alternating, so that a change in the machine's load touches both alike.
    const Run headless = start_once(program, display, false);
    const Run desktop = start_once(program, display, true);
    headless_ms.push_back(headless.ready_ms);
    desktop_ms.push_back(desktop.ready_ms);
    headless_rss.push_back(static_cast<double>(headless.idle_rss_kib));
    desktop_rss.push_back(static_cast<double>(desktop.idle_rss_kib));
    std::printf("round %d: headless %.1f ms %ld KiB, desktop %.1f ms %ld KiB\n", i + 1,
                headless.ready_ms, headless.idle_rss_kib, desktop.ready_ms, desktop.idle_rss_kib);
  }
  const double h = median(headless_ms);
  const double d = median(desktop_ms);
  const double hr = median(headless_rss);
  const double dr = median(desktop_rss);
  std::printf("start to ready (median of %d): headless %.1f ms, desktop %.1f ms, ratio %.2f\n",
              rounds, h, d, h > 0 ? d / h : -1.0);
  std::printf("idle resident memory (median): headless %.0f KiB, desktop %.0f KiB, ratio %.2f\n",
              hr, dr, hr > 0 ? dr / hr : -1.0);
  return 0;
}
