#pragma once
// What the live web view tests share: GTK on the test display, a window holding the web view,
// the loopback pages it shows (the service's console, the cloud console, another site), a
// recorder in place of the system browser, and pumping the main loop until something holds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/web_view_host.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tolvane {

// Runs the GLib main loop until `done` holds or `limit` passes; whether it held.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(40));
void pump_for(std::chrono::milliseconds span);

// The console page the fixtures serve: an add-provider button and its dialog (unless
// `with_dialog` is false), a recorder of page answers (__answers), of timer delays (__delays)
// and of the order in which the desktop's scripts started (__order).
std::string console_fixture_page(bool with_dialog);

class OpenerRecorder {
 public:
  ExternalOpener opener();
  std::vector<std::string> urls() const;

 private:
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> urls_ = std::make_shared<std::vector<std::string>>();
};

class WebViewFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Makes the host (service address: `service`'s, cloud console: `cloud`'s unless given) in a
  // shown window and waits for the transition page.
  void make_host(std::string cloud_console_url = "");
  // Evaluates `script` in the page and returns its value as JSON text ("" when refused).
  std::string eval(const std::string& script);
  // Loads `url` and waits until it finished loading.
  bool load_and_wait(const std::string& url);
  bool wait_for_load_of(const std::string& url);
  bool screenshot(const std::string& name);

  TempDir profile_{"tolvane-webview"};
  TestUpstream service_;
  TestUpstream cloud_;
  TestUpstream other_;
  OpenerRecorder recorder_;
  bool lacks_usable_model_ = false;
  std::string service_address_;
  std::vector<std::string> loaded_;  // finished loads, in order
  std::unique_ptr<WebViewHost> host_;
  GtkWidget* window_ = nullptr;
};

}  // namespace tolvane
