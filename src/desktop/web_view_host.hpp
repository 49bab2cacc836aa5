#pragma once
// The main window's web view on WebKitGTK: its own website-data folder under the data folder,
// the navigation allow-list in the navigation policy decision, window.ipc.postMessage over a
// script message handler "ipc", the desktop's scripts run after every finished load, page
// answers run later from an idle callback. GUI thread only; other threads reach it through
// the main context.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/external_opener.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tolvane {

struct WebViewHostOptions {
  std::filesystem::path profile_dir;         // website data; default: "webview" in the data folder
  std::string cloud_console_url;             // default: the build's cloud console
  std::string version;                       // shown by the badge; default: the program's
  ExternalOpener open_external;              // default: the system browser
  std::function<bool()> lacks_usable_model;  // asked on every ready report; default: false
  std::function<std::string()> service_address;  // default: the service address slot
  // Told of every finished load with the page's URL, after the scripts were started.
  std::function<void(const std::string& url)> page_loaded;
};

class WebViewHost {
 public:
  // Builds the web view showing the transition page. Logs the profile folder and the creation.
  explicit WebViewHost(WebViewHostOptions options);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // The web view, to be packed into the window (the host keeps its own reference).
  GtkWidget* widget() const;

  // On the service's ready report: the provider setup page or the cloud console.
  void load_start_page();
  // A status page (failure or restart) with `message` escaped.
  void show_status_page(std::string_view message);
  void navigate(const std::string& url);
  std::string current_url() const;

  // Runs `script` in the page; `done` gets the value as JSON text, or the refusal.
  void run_script(const std::string& script,
                  std::function<void(Result<std::string>)> done = nullptr);
  // Runs the page answers waiting in the queue, in order.
  void run_pending_replies();

  // Whether the page last asked for the dark theme ("set-native-theme").
  bool prefers_dark() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The console in the default browser, for a machine without the web view's runtime: the same
// start-page decision, handed to the opener.
class BrowserConsole {
 public:
  explicit BrowserConsole(WebViewHostOptions options);
  void load_start_page();

 private:
  WebViewHostOptions options_;
};

// Fills the defaults of every unset option.
WebViewHostOptions with_default_options(WebViewHostOptions options);

}  // namespace tolvane
