// The desktop's web view, measured: time from the service's ready report to the console's
// first statistics shown in the window, and the memory of the web view's processes once idle.
// The reference is a plain WebKit web view (no user scripts, no policy handler, no page
// scripts) loading the same page in the same run; the ratios are the result.
//
// Runs on its own display (Xvfb). Usage: bench_web_view [rounds]
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/web_view_host.hpp"
#include "shell/web_navigation.hpp"
#include "support/private_home.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"
#include "support/xvfb_display.hpp"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

// Lives at namespace scope, so it is built before main calls run() and goes only after run() has
// returned.
const PrivateHome private_home{"tolvane-bench-webview"};

// Runs the default main context on this thread until done() holds, and returns false once the
// limit passes. done() is checked before the clock, so a condition met during the last iteration
// still counts.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    // The iteration does not block; the 1 ms sleep when nothing was dispatched keeps the loop from
    // spinning and sets how finely a wait can end.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Keeps events flowing while time passes, which a plain sleep would not. The default limit of
// pump_until caps the span at 60 seconds.
void pump_for(std::chrono::milliseconds span) {
  const auto end = Clock::now() + span;
  pump_until([&] { return Clock::now() > end; });
}

// A stand-in cloud console: its statistics come from the service, shown once they arrive.
std::string console_page(const std::string& service) {
  // The address lands inside a single-quoted script string, so it must not contain a quote. The
  // data-shown mark is set after the text, so whoever sees the mark also finds the numbers in
  // place.
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>stats</title></head><body>
<h1>Statistics</h1><div id="stats">…</div>
<script>
fetch(')" + service + R"(/stats/summary', {cache: 'no-store'}).then(function (r) { return r.json(); })
  .then(function (s) {
    var el = document.getElementById('stats');
    el.textContent = s.requests + ' requests · ' + s.tokens + ' tokens';
    el.setAttribute('data-shown', '1');
  });
</script></body></html>)";
}

// The double negation turns the element or null into a real boolean; it is false on a page without
// the element and before the fetch has answered.
constexpr const char* kShown = "!!document.querySelector('#stats[data-shown]')";

// Children of this process (transitively): WebKit's web, network and GPU processes.
std::vector<pid_t> descendants() {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the entries of /proc named entirely in digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may exit between the listing and this read; it is then left out.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is sought: "42 (a) b) S 7" leaves "S 7", state S and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    all.emplace_back(std::stoi(name), parent);
  }
  std::set<pid_t> found{getpid()};
  bool grew = true;
  // The list has no useful order, so passes repeat until one adds nothing. With this process as 10
  // and the pairs (12, 11), (11, 10), the first pass finds 11, the second 12, and the third ends
  // the loop.
  while (grew) {
    grew = false;
    for (const auto& [pid, parent] : all) {
      if (found.contains(parent) && !found.contains(pid)) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  found.erase(getpid());
  return {found.begin(), found.end()};
}

std::string comm_of(pid_t pid) {
  // The kernel cuts this name to 15 characters, so callers should compare a prefix. It is empty
  // when the process is gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Proportional set size in KiB (shared pages split among their users).
long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  // Takes the first word of each line and drops the rest, the address range at the top included.
  // The exact match on "Pss:" passes over longer keys such as "Pss_Dirty:".
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  // A process that has exited or may not be read counts as zero.
  return 0;
}

// PSS of the WebKit processes among `pids`.
long webkit_pss_kib(const std::set<pid_t>& pids, std::vector<std::string>* names = nullptr) {
  long total = 0;
  for (pid_t pid : pids) {
    const std::string name = comm_of(pid);
    if (name.rfind("WebKit", 0) != 0) continue;
    const long kib = pss_kib(pid);
    total += kib;
    // The listing rounds down to whole MiB (2047 KiB shows as 1), while the total stays in KiB.
    if (names) names->push_back(name + " " + std::to_string(kib / 1024) + " MiB");
  }
  return total;
}

std::set<pid_t> minus(const std::set<pid_t>& a, const std::set<pid_t>& b) {
  std::set<pid_t> out;
  for (pid_t pid : a) {
    if (!b.contains(pid)) out.insert(pid);
  }
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // With an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3. The list
  // must not be empty, which main ensures by asking for at least one round.
  return values[values.size() / 2];
}

// Makes the asynchronous evaluation look synchronous by pumping the main context until the
// callback reports. It is itself called from a pump_until condition, so the two loops nest and
// page loading goes on meanwhile.
bool js_true(WebKitWebView* view, const char* script) {
  bool done = false, value = false;
  struct Call { bool* done; bool* value; };
  Call call{&done, &value};
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        // Null means the script could not be evaluated; the value then stays false and a polling
        // caller simply asks again.
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          *call->value = jsc_value_to_boolean(v);
          g_object_unref(v);
        }
        *call->done = true;
      },
      &call);
  pump_until([&] { return done; });
  return value;
}

// Returns 1 when GTK cannot open the display, 2 when the host never shows the statistics and 3
// when the reference does not.
int run(int rounds) {
  // Must come before gtk_init_check, which connects to the display; declared first, it is also
  // destroyed last.
  XvfbDisplay display;
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  TestUpstream service;
  service.on("/stats/summary", [](const RecordedRequest&) {
    ScriptedResponse answer = ScriptedResponse::json(200, R"({"requests":1234,"tokens":567890})");
    // The page comes from the other server, so its fetch is cross-origin. Without this header the
    // fetch is rejected, data-shown is never set and the waits run into their limit.
    answer.headers.emplace_back("access-control-allow-origin", "*");
    return answer;
  });
  TestUpstream cloud;
  cloud.on("/", [&](const RecordedRequest&) {
    return ScriptedResponse::text(200, "text/html; charset=utf-8", console_page(service.url()));
  });
  const std::string console = cloud.url() + "/";
  TempDir profile("tolvane-bench-profile");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 720);

  // The desktop's host: READY → load_start_page → statistics shown.
  const auto pids_now = [] {
    const auto d = descendants();
    return std::set<pid_t>(d.begin(), d.end());
  };
  // Children that exist already belong to neither view and are subtracted from the host's share.
  const std::set<pid_t> before_host = pids_now();
  WebViewHostOptions options;
  options.profile_dir = profile.path() / "webview";
  options.cloud_console_url = console;
  options.service_address = [&] { return service.url(); };
  options.open_external = [](const std::string&) {};
  auto host = std::make_unique<WebViewHost>(std::move(options));
  gtk_container_add(GTK_CONTAINER(window), host->widget());
  gtk_widget_show_all(window);
  auto* host_view = WEBKIT_WEB_VIEW(host->widget());
  pump_until([&] { return !webkit_web_view_is_loading(host_view); });
  pump_for(std::chrono::milliseconds(500));
  // Has to be taken after the host's processes have started and before the reference view exists:
  // what is new here is charged to the host, and whatever appears later to the reference.
  const std::set<pid_t> host_pids = pids_now();

  // The reference: a plain web view with its own context, the same page, a window alike.
  TempDir plain_profile("tolvane-bench-plain");
  // Separate directories keep the reference from reading the host's cache and storage.
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", plain_profile.path().c_str(), "base-cache-directory",
      (plain_profile.path() / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  auto* plain = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  GtkWidget* plain_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(plain_window), 520, 720);
  // The window takes over the view's floating reference, which is why the view is not released
  // separately at the end.
  gtk_container_add(GTK_CONTAINER(plain_window), GTK_WIDGET(plain));
  gtk_widget_show_all(plain_window);
  const std::string status = status_page_url(kTransitionMessage);

  // Rounds alternate between the two, so a change in the machine's load hits both alike.
  std::vector<double> host_ms, plain_ms;
  // Runs one pass more than asked: 7 rounds make 8 passes and 7 samples for each view.
  for (int i = 0; i <= rounds; ++i) {
    host->show_status_page(kTransitionMessage);
    // Leaving the console page before the clock starts matters, because kShown would still hold on
    // the previous round's document.
    pump_until([&] { return !webkit_web_view_is_loading(host_view); });
    auto start = Clock::now();
    host->load_start_page();
    // Each check is a round trip to the web process and is part of the measured time, for both
    // views alike.
    if (!pump_until([&] { return js_true(host_view, kShown); })) return 2;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (i > 0) host_ms.push_back(ms);  // the first round warms caches

    webkit_web_view_load_uri(plain, status.c_str());
    pump_until([&] { return !webkit_web_view_is_loading(plain); });
    start = Clock::now();
    webkit_web_view_load_uri(plain, console.c_str());
    if (!pump_until([&] { return js_true(plain, kShown); })) return 3;
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (i > 0) plain_ms.push_back(ms);
  }
  pump_for(std::chrono::milliseconds(3000));
  std::vector<std::string> host_processes;
  // Memory is read now, but for the processes noted before the reference started; one that has
  // exited since adds nothing.
  const long host_kib = webkit_pss_kib(minus(host_pids, before_host), &host_processes);
  const long plain_kib = webkit_pss_kib(minus(pids_now(), host_pids));

  const double host_median = median(host_ms), plain_median = median(plain_ms);
  std::printf("READY to statistics shown, median of %d rounds: host %.1f ms, plain web view %.1f ms, "
              "ratio host/plain %.2f\n",
              rounds, host_median, plain_median, host_median / plain_median);
  // The cast makes the ratio a floating-point division: 300 over 200 prints 1.50, not 1.
  std::printf("Idle memory (PSS of WebKit processes): host %.1f MiB, plain web view %.1f MiB, "
              "ratio host/plain %.2f\n",
              host_kib / 1024.0, plain_kib / 1024.0, static_cast<double>(host_kib) / plain_kib);
  for (const auto& line : host_processes) std::printf("  host process: %s\n", line.c_str());

  host.reset();
  gtk_widget_destroy(window);
  gtk_widget_destroy(plain_window);
  g_object_unref(context);
  g_object_unref(manager);
  // Lets pending teardown run on the main context before the temporary folders are removed on
  // return.
  pump_for(std::chrono::milliseconds(200));
  return 0;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so the median has a sample.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  return tolvane::run(rounds);
}
