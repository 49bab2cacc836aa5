// The runtime check with real GTK dialogs on the test display: the forcing variable or a
// missing web process leads to the guidance, whose answers the test gives by clicking through
// the dialogs; the browser fallback hands the console to the (recorded) opener.
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/web_runtime_check.hpp"
#include "desktop/web_view_fixture.hpp"
#include "support/case_name.hpp"
#include "support/gui_log_tail.hpp"
#include "support/xvfb_display.hpp"

namespace tolvane {
namespace {

// Answers each message dialog as it appears, in order, and keeps what each one said.
struct DialogAnswers {
  std::vector<int> responses;
  std::vector<std::string> texts;
  std::vector<std::string> titles;
  std::string shot;  // screenshot of the first dialog, when shots are kept
  GtkWidget* seen = nullptr;
};

gboolean answer_dialog(gpointer data) {
  auto* answers = static_cast<DialogAnswers*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_mapped(widget)) continue;
    // A dialog is answered on the tick after it was first seen, so it has been drawn.
    if (answers->seen != widget) {
      answers->seen = widget;
      break;
    }
    gchar* text = nullptr;
    g_object_get(widget, "text", &text, nullptr);
    answers->texts.emplace_back(text ? text : "");
    g_free(text);
    answers->titles.emplace_back(gtk_window_get_title(GTK_WINDOW(widget)));
    const char* shots = std::getenv("TOLVANE_SHOTS_DIR");
    if (answers->texts.size() == 1 && !answers->shot.empty() && shots && *shots) {
      test_display().screenshot(std::string(shots) + "/" + answers->shot);
    }
    const std::size_t index = answers->texts.size() - 1;
    answers->seen = nullptr;
    gtk_dialog_response(GTK_DIALOG(widget), index < answers->responses.size() ? answers->responses[index]
                                                                               : GTK_RESPONSE_CANCEL);
    break;
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

struct RuntimeCase {
  std::string label;
  const char* force;              // the forcing variable, or unset
  bool web_process_present;
  std::vector<int> responses;     // Yes/No, then Retry(ACCEPT)/Cancel, in the order asked
  WebRuntimeDecision decision;
  std::vector<std::string> texts; // what the dialogs said
  std::string log;
};

class WebRuntimeDialogTest : public ::testing::TestWithParam<RuntimeCase> {
 protected:
  static void SetUpTestSuite() {
    test_display();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override { unsetenv(std::string(kForceNoWebViewVariable).c_str()); }
};

const std::string kOffer(kRuntimeOfferText);
const std::string kRetry(kRuntimeRetryText);

TEST_P(WebRuntimeDialogTest, GuidesThroughRealDialogs) {
  const RuntimeCase& c = GetParam();
  if (c.force) {
    setenv(std::string(kForceNoWebViewVariable).c_str(), c.force, 1);
  } else {
    unsetenv(std::string(kForceNoWebViewVariable).c_str());
  }
  TempDir dir;
  const auto web_process = c.web_process_present ? webkit_web_process_path() : dir / "WebKitWebProcess";
  DialogAnswers answers{c.responses, {}, {}, c.label == "forced TRUE, browser" ? "h27-runtime-dialog.png" : "", nullptr};
  const guint source = g_timeout_add(150, answer_dialog, &answers);
  const GuiLogTail log;
  const WebRuntimeDecision decision = check_web_runtime(gtk_web_runtime_dialogs(nullptr), web_process);
  g_source_remove(source);
  EXPECT_EQ(decision, c.decision);
  EXPECT_EQ(answers.texts, c.texts);
  for (const auto& title : answers.titles) EXPECT_EQ(title, std::string(kRuntimeCaption));
  EXPECT_TRUE(log.contains(c.log)) << c.log;

  if (decision == WebRuntimeDecision::use_browser) {
    // Start-up goes on without a web view; on the ready report the console opens outside.
    OpenerRecorder recorder;
    WebViewHostOptions options;
    options.cloud_console_url = "https://console.tolvane.test/";
    options.open_external = recorder.opener();
    options.lacks_usable_model = [] { return true; };
    options.service_address = [] { return std::string("http://127.0.0.1:8787"); };
    BrowserConsole console(std::move(options));
    console.load_start_page();
    EXPECT_EQ(recorder.urls(), std::vector<std::string>{"http://127.0.0.1:8787/?setup=1"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runtime, WebRuntimeDialogTest,
    ::testing::Values(
        RuntimeCase{"forced TRUE, browser", "TRUE", true, {GTK_RESPONSE_YES}, WebRuntimeDecision::use_browser,
                    {kOffer}, "[WebView2] BRASQUEL_FORCE_NO_WEBVIEW2=1 → 模拟 Runtime 缺失（调试分支）"},
        RuntimeCase{"forced 1, declined and cancelled", "1", true, {GTK_RESPONSE_NO, GTK_RESPONSE_CANCEL},
                    WebRuntimeDecision::give_up, {kOffer, kRetry}, "[WebView2] 用户放弃安装，销毁窗口并中止启动"},
        RuntimeCase{"yes does not force", "yes", true, {}, WebRuntimeDecision::use_web_view, {},
                    "[WebView2] 预检通过，Runtime 版本 "},
        RuntimeCase{"0 does not force", "0", true, {}, WebRuntimeDecision::use_web_view, {},
                    "[WebView2] 预检通过，Runtime 版本 "},
        RuntimeCase{"web process missing, retry, then browser", nullptr, false,
                    {GTK_RESPONSE_NO, GTK_RESPONSE_ACCEPT, GTK_RESPONSE_YES}, WebRuntimeDecision::use_browser,
                    {kOffer, kRetry, kOffer}, "[WebView2] 重试检测仍未通过: 未找到网页进程 "},
        RuntimeCase{"web process missing, dialog closed", nullptr, false,
                    {GTK_RESPONSE_DELETE_EVENT, GTK_RESPONSE_DELETE_EVENT}, WebRuntimeDecision::give_up,
                    {kOffer, kRetry}, "[WebView2] 用户取消安装引导 → 放弃启动"}),
    [](const auto& info) { return testing::case_name(info.param.label); });

}  // namespace
}  // namespace tolvane
