/*
 * Holds the shared machinery for tests that drive a real web view on the test display. GTK, WebKit
 * and the page's answers all advance on the GLib main loop of the test's thread, so waits are made
 * by turning that loop until a condition holds. A test calls make_host after SetUp has given the
 * loopback servers their pages; finished loads then collect in loaded_, which the load waits
 * search. Host callbacks read the fixture's members, so TearDown drops the host first.
 */
#include "desktop/web_view_fixture.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

#include "support/xvfb_display.hpp"

namespace tolvane {

// The condition is tested before the deadline on each round, so one that already holds returns at
// once, and one met by the last iteration still counts. The 2 ms sleep applies only when nothing
// was dispatched.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  // The limit is a second longer than the span, so the predicate normally ends the wait.
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, span + std::chrono::seconds(1));
}

std::string console_fixture_page(bool with_dialog) {
  // The recorders sit in the head, ahead of the body. Each accessor notes only the first
  // assignment of its name, so a script that runs twice appears once in __order.
  std::string page = R"(<!doctype html>
<html lang="zh"><head><meta charset="utf-8"><title>console</title>
<script>
window.__answers = [];
window.__agentIpcResult = function (id, result) { window.__answers.push([id, result]); };
window.__delays = [];
(function () {
  var plain = window.setTimeout;
  window.setTimeout = function (fn, ms) { window.__delays.push(ms); return plain.apply(window, arguments); };
})();
window.__order = [];
['__vqThemeSync', '__vqUpd', '__vqSetupOpened'].forEach(function (name) {
  var value;
  Object.defineProperty(window, name, { configurable: true,
    get: function () { return value; },
    set: function (v) { if (value === undefined) window.__order.push(name); value = v; } });
});
</script>
<style>body{font:14px sans-serif;margin:24px} #provModal{border:1px solid #888;padding:12px}</style>
</head><body><h1>Tolvane console fixture</h1>
)";
  if (with_dialog) {
    page += R"(<button id="addProvBtn" onclick="document.getElementById('provModal').hidden = false">添加供应商</button>
<div id="provModal" hidden><div class="pm-body"><label>Base URL <input></label></div></div>
)";
  }
  // Placed last in the body because the observer needs document.body to exist. It sees direct
  // children of the body only.
  page += R"(<script>
new MutationObserver(function () {
  if (document.getElementById('vq-ver') && window.__order.indexOf('badge') < 0) window.__order.push('badge');
}).observe(document.body, { childList: true });
</script></body></html>
)";
  return page;
}

ExternalOpener OpenerRecorder::opener() {
  // The opener shares ownership of the mutex and list, so it stays valid even if it outlives the
  // recorder.
  return [mutex = mutex_, urls = urls_](const std::string& url) {
    std::lock_guard lock(*mutex);
    urls->push_back(url);
  };
}

std::vector<std::string> OpenerRecorder::urls() const {
  std::lock_guard lock(*mutex_);
  return *urls_;
}

void WebViewFixture::SetUpTestSuite() {
  // The display has to exist before GTK initialises, since that is when GTK connects to it.
  test_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
}

void WebViewFixture::SetUp() {
  const auto page = [](bool with_dialog) {
    return [with_dialog](const RecordedRequest&) {
      return ScriptedResponse::text(200, "text/html; charset=utf-8", console_fixture_page(with_dialog));
    };
  };
  service_.on("/", page(true));
  cloud_.on("/", page(false));
  other_.on("/", page(true));
  service_address_ = service_.url();
}

void WebViewFixture::TearDown() {
  // The host goes before the window that contains its widget; the short pump afterwards lets
  // queued events finish. Without make_host, window_ is still null.
  host_.reset();
  if (window_) gtk_widget_destroy(window_);
  window_ = nullptr;
  pump_for(std::chrono::milliseconds(50));
}

void WebViewFixture::make_host(std::string cloud_console_url) {
  WebViewHostOptions options;
  options.profile_dir = profile_.path() / "webview";
  options.cloud_console_url = cloud_console_url.empty() ? cloud_.url() + "/" : cloud_console_url;
  options.open_external = recorder_.opener();
  // Read at each call, so a test can change the member after the host was made.
  options.lacks_usable_model = [this] { return lacks_usable_model_; };
  options.service_address = [this] { return service_address_; };
  options.page_loaded = [this](const std::string& url) { loaded_.push_back(url); };
  host_ = std::make_unique<WebViewHost>(std::move(options));
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), 520, 720);
  gtk_container_add(GTK_CONTAINER(window_), host_->widget());
  gtk_widget_show_all(window_);
  ASSERT_TRUE(pump_until([&] { return !loaded_.empty(); }));
}

std::string WebViewFixture::eval(const std::string& script) {
  bool done = false;
  std::string value;
  host_->run_script(script, [&](Result<std::string> result) {
    value = result ? *result : "";
    done = true;
  });
  EXPECT_TRUE(pump_until([&] { return done; })) << script;
  return value;
}

bool WebViewFixture::wait_for_load_of(const std::string& url) {
  // Searches the whole list, so an earlier load of the same URL satisfies it at once; clear
  // loaded_ first to wait for a new one.
  return pump_until([&] {
    for (const auto& loaded : loaded_) {
      if (loaded == url) return true;
    }
    return false;
  });
}

bool WebViewFixture::load_and_wait(const std::string& url) {
  loaded_.clear();
  host_->navigate(url);
  return wait_for_load_of(url);
}

bool WebViewFixture::screenshot(const std::string& name) {
  // Screenshots are kept only when asked for (TOLVANE_SHOTS_DIR names the folder).
  const char* shots = std::getenv("TOLVANE_SHOTS_DIR");
  if (!shots || !*shots) return true;
  // The web process paints on its own schedule; give it a moment.
  pump_for(std::chrono::milliseconds(1200));
  const std::filesystem::path folder = shots;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  return test_display().screenshot((folder / name).string());
}

}  // namespace tolvane
