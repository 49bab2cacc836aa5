// The desktop's web view, live: WebKitGTK in a window on the test display, showing loopback
// pages the tests serve (the service's console, a stand-in cloud console, another site).
#include <gtk/gtk.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agents/agent_registry.hpp"
#include "common/json_writer.hpp"
#include "desktop/web_view_fixture.hpp"
#include "shell/page_scripts.hpp"
#include "shell/web_navigation.hpp"
#include "support/gui_log_tail.hpp"

namespace tolvane {
namespace {

using json = Json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Text that does not parse, such as the empty string eval gives for a refused script, becomes null
// JSON. A comparison then simply fails, and a polling condition can try again.
json parsed(const std::string& text) {
  auto value = parse_json(text);
  return value ? *value : json();
}

using WebViewHostTest = WebViewFixture;

// Walks one host through its start pages: transition page, setup page when no model is usable, a
// failure status, then the cloud console once a model is usable.
TEST_F(WebViewHostTest, TransitionPageThenSetupPageOrCloudConsoleAndEscapedFailureStatus) {
  make_host();
  EXPECT_EQ(parsed(eval("document.getElementById('status-message').textContent")), "正在启动 Tolvane…");
  EXPECT_TRUE(screenshot("h27-transition.png"));

  const GuiLogTail log;
  lacks_usable_model_ = true;
  // The transition page is still in the list from make_host; clearing leaves only loads caused by
  // the next step.
  loaded_.clear();
  host_->load_start_page();
  const std::string setup = service_address_ + "/?setup=1";
  ASSERT_TRUE(wait_for_load_of(setup));
  EXPECT_EQ(host_->current_url(), setup);
  EXPECT_TRUE(log.contains("[Nav] 没有可用模型 → 加载供应商设置页: " + setup));
  EXPECT_TRUE(screenshot("h27-setup-page.png"));

  loaded_.clear();
  // The message carries markup characters on purpose. If they were inserted unescaped, the text
  // would read back differently and a b element would appear; the two checks below expect the
  // literal text and zero child elements.
  host_->show_status_page(service_failed_message("<b>&"));
  // The status page is awaited as any finished load, which works because the list was just
  // emptied.
  ASSERT_TRUE(pump_until([&] { return !loaded_.empty(); }));
  EXPECT_EQ(parsed(eval("document.getElementById('status-message').textContent")), "服务未就绪：<b>&");
  EXPECT_EQ(parsed(eval("document.querySelectorAll('#status-message *').length")), 0);
  EXPECT_TRUE(screenshot("h27-failure-status.png"));

  lacks_usable_model_ = false;
  loaded_.clear();
  host_->load_start_page();
  ASSERT_TRUE(wait_for_load_of(cloud_.url() + "/"));
  EXPECT_TRUE(log.contains("[Nav] 加载 WebUI: " + cloud_.url() + "/"));
  // The badge may arrive after the load has finished, so the page is asked repeatedly. The
  // condition calls eval, which turns the main loop itself; such nesting is fine here because both
  // run on the same thread.
  ASSERT_TRUE(pump_until([&] { return parsed(eval("!!document.getElementById('vq-ver')")) == true; }));
  EXPECT_TRUE(screenshot("h27-cloud-console.png"));
}

// Covers three outcomes of a navigation: an outside https address goes to the opener while the
// page stays, a file address goes nowhere, and a loopback page loads inside the view.
TEST_F(WebViewHostTest, LiveNavigationFollowsTheAllowList) {
  make_host();
  ASSERT_TRUE(load_and_wait(cloud_.url() + "/"));
  const std::string here = host_->current_url();

  eval("location.href = 'https://example.com/docs?x=1'");
  ASSERT_TRUE(pump_until([&] { return !recorder_.urls().empty(); }));
  EXPECT_EQ(recorder_.urls(), std::vector<std::string>{"https://example.com/docs?x=1"});
  // The opener having been called does not prove that the view stayed put, so the loop runs a
  // little longer before the address is compared.
  pump_for(milliseconds(200));
  EXPECT_EQ(host_->current_url(), here);

  eval("location.href = 'file:///etc/hostname'");
  pump_for(milliseconds(500));
  EXPECT_EQ(host_->current_url(), here);
  // Asked by the program itself (which WebKit would allow), a file still does not load.
  loaded_.clear();
  host_->navigate("file:///etc/hostname");
  pump_for(milliseconds(800));
  EXPECT_TRUE(loaded_.empty());
  EXPECT_NE(parsed(eval("location.href")), "file:///etc/hostname");
  // Still one entry: neither file address was passed to the opener.
  EXPECT_EQ(recorder_.urls().size(), 1u);

  // A loopback page on any port loads inside.
  loaded_.clear();
  eval("location.href = '" + other_.url() + "/elsewhere'");
  ASSERT_TRUE(wait_for_load_of(other_.url() + "/elsewhere"));
  EXPECT_EQ(recorder_.urls().size(), 1u);
}

// The target's host starts with the full text of the configured console address,
// console.tolvane.test, but continues with another domain. A plain prefix comparison would let it
// load inside; the test requires it to go to the opener.
TEST_F(WebViewHostTest, AHostThatOnlyBeginsLikeTheCloudConsoleIsHandedOutside) {
  make_host("https://console.tolvane.test/");
  // The console address here is not one of the test servers, so the navigation starts from the
  // service's page instead.
  ASSERT_TRUE(load_and_wait(service_address_ + "/"));
  eval("location.href = 'https://console.tolvane.test.evil.example/login'");
  ASSERT_TRUE(pump_until([&] { return !recorder_.urls().empty(); }));
  EXPECT_EQ(recorder_.urls(), std::vector<std::string>{"https://console.tolvane.test.evil.example/login"});
  pump_for(milliseconds(200));
  EXPECT_EQ(host_->current_url(), service_address_ + "/");
}

TEST_F(WebViewHostTest, ScriptsPerPageKindInOrder) {
  make_host();
  struct Case {
    std::string url;
    json order;
  };
  // The last case uses the same setup query as the first on a different port and expects no
  // scripts, so the page's origin must decide and not its query alone. The guide belongs to the
  // setup page, the badge to the cloud console.
  const std::vector<Case> cases = {
      {service_address_ + "/?setup=1", json::array({"__vqThemeSync", "__vqUpd", "__vqSetupOpened"})},
      {cloud_.url() + "/", json::array({"__vqThemeSync", "__vqUpd", "badge"})},
      {other_.url() + "/?setup=1", json::array()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(load_and_wait(c.url)) << c.url;
    // The result is left unchecked because the comparison below reports a shortfall with the
    // actual order. For the page that expects nothing this wait ends at once, so the further 300
    // ms are what would reveal a script arriving late.
    pump_until([&] { return parsed(eval("window.__order.length")) == c.order.size(); }, seconds(15));
    pump_for(milliseconds(300));
    EXPECT_EQ(parsed(eval("window.__order")), c.order) << c.url;
    // Every page has the channel; only the console's own pages get the scripts.
    EXPECT_EQ(parsed(eval("typeof window.ipc.postMessage")), "function") << c.url;
  }
}

// The update control's state as the page shows it.
constexpr const char* kWidgetState = R"((function () {
  var box = document.getElementById('vq-upd');
  if (!box) return null;
  var txt = document.getElementById('vq-upd-txt'), btn = document.getElementById('vq-upd-btn');
  return { shown: box.style.display !== 'none', text: txt.textContent, title: txt.title,
           button: btn.textContent, disabled: btn.disabled,
           bar: document.getElementById('vq-upd-bar').style.display,
           fill: document.getElementById('vq-upd-fill').style.width };
})())";

// One reply of the status address and what the control must show for it in the given language.
// When shown is false the text, button and fill fields are not compared.
struct WidgetCase {
  std::string label;
  std::string status;
  std::string lang;
  bool shown;
  std::string text;
  std::string button;
  bool disabled;
  std::string fill;  // "" when the bar is hidden
  std::string title = "";  // "" means the shown text
};

// Runs the widget's own source again for each status instead of reloading the page, then polls the
// rendered elements until they match the case.
TEST_F(WebViewHostTest, UpdateWidgetRendersEachStateInChineseAndEnglish) {
  // The status text is shared by the server's handler and the test body, so both take this mutex.
  std::mutex mutex;
  std::string status = R"({"state":"idle"})";
  service_.on("/update/status", [&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    return ScriptedResponse::json(200, status);
  });
  service_.on("/update/check", [](const RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"state":"checking"})");
  });
  make_host();
  ASSERT_TRUE(load_and_wait(service_address_ + "/"));
  // Asks the planner for the scripts of the service's page to obtain the widget's source. The
  // assertion pins the widget to the second place, so a changed order fails here and not as
  // confusing rendering errors later.
  const InjectionPlan plan =
      plan_page_scripts({{service_address_, cloud_.url()}, cloud_.url() + "/", "0.1.11"}, service_address_ + "/");
  ASSERT_EQ(plan.runs.at(1).script, PageScript::update_widget);
  const std::string widget = plan.runs.at(1).source;

  // 1572864 / 1048576 is 1.5 MB and 3145728 / 1048576 is 3.0 MB, hence 50%.
  const std::string down = R"({"state":"downloading","version":"0.2.0","downloaded":1572864,"total":3145728})";
  // Units are powers of 1024: 1610612736 bytes are 1.50 GB of 2.00 GB, so 75%, and 1000000 bytes
  // round to 977 KB. 512 of 1000000 bytes is about 0.05%, shown as 0%. Without a total the text
  // has no percentage and the bar stands at 35%.
  const std::vector<WidgetCase> cases = {
      {"checking zh", R"({"state":"checking"})", "zh", true, "正在检查更新…", "更新", true, ""},
      {"checking en", R"({"state":"checking"})", "en", true, "Checking for updates…", "Update", true, ""},
      {"downloading zh", down, "zh", true, "下载 v0.2.0 · 1.5 MB / 3.0 MB · 50%", "更新", true, "50%"},
      {"downloading en", down, "en", true, "Downloading v0.2.0 · 1.5 MB / 3.0 MB · 50%", "Update", true, "50%"},
      {"downloading gigabytes", R"({"state":"downloading","version":"1","downloaded":1610612736,"total":2147483648})",
       "en", true, "Downloading v1 · 1.50 GB / 2.00 GB · 75%", "Update", true, "75%"},
      {"downloading without total", R"({"state":"downloading","version":"1","downloaded":2048})", "zh", true,
       "下载 v1 · 2 KB", "更新", true, "35%"},
      {"downloading bytes", R"({"state":"downloading","version":"1","downloaded":512,"total":1000000})", "en",
       true, "Downloading v1 · 512 B / 977 KB · 0%", "Update", true, "0%"},
      {"verifying zh", R"({"state":"verifying"})", "zh", true, "正在校验并替换…", "更新", true, "100%"},
      {"verifying en", R"({"state":"verifying"})", "en", true, "Verifying and replacing…", "Update", true, "100%"},
      {"done zh", R"({"state":"done","version":"0.2.0"})", "zh", true, "v0.2.0 已就绪，点击立即重启完成更新",
       "立即重启", false, ""},
      {"done en", R"({"state":"done","version":"0.2.0"})", "en", true, "v0.2.0 ready — click Restart now to finish",
       "Restart now", false, ""},
      {"restarting zh", R"({"state":"restarting","version":"0.2.0"})", "zh", true, "正在重启…", "立即重启", true, ""},
      {"restarting en", R"({"state":"restarting"})", "en", true, "Restarting…", "Restart now", true, ""},
      {"error zh", R"({"state":"error","error":"boom"})", "zh", true, "更新失败，点右侧重试", "更新", false, "",
       "boom"},
      {"error en", R"({"state":"error"})", "en", true, "Update failed — click the button to retry", "Update",
       false, ""},
      {"idle", R"({"state":"idle"})", "zh", false, "", "", false, ""},
      {"up to date", R"({"state":"uptodate"})", "en", false, "", "", false, ""},
      {"no state", R"({})", "en", false, "", "", false, ""},
  };
  for (const auto& c : cases) {
    {
      // Held only for the assignment. The handler needs the same mutex to answer the widget's
      // fetch, so keeping it while the loop turns would stall the reply.
      std::lock_guard lock(mutex);
      status = c.status;
    }
    // Stored before the new copy runs, so that copy renders in this case's language.
    eval("localStorage.setItem('tolvane-lang', '" + c.lang + "')");
    eval(widget);  // a fresh copy fetches at once
    // A fresh copy first shows the last status it knows; wait for the whole expected state.
    json expected = {{"shown", c.shown}};
    // A hidden control is compared on shown alone. An empty title in the case means the title must
    // equal the text, as in all shown cases but the error with its own message, "boom".
    if (c.shown) {
      expected = {{"shown", true},
                  {"text", c.text},
                  {"title", c.title.empty() ? c.text : c.title},
                  {"button", c.button},
                  {"disabled", c.disabled},
                  {"bar", c.fill.empty() ? "none" : "block"}};
      if (!c.fill.empty()) expected["fill"] = c.fill;
    }
    json state;
    const bool settled = pump_until(
        [&] {
          state = parsed(eval(kWidgetState));
          // The state is null while the control is missing from the page, so even the hidden cases
          // require the element to exist.
          if (!state.is_object()) return false;
          // Compares only the expected keys, so a fill width is ignored when the bar is hidden.
          // The last state read is kept outside the lambda for the failure message.
          for (const auto& [key, value] : expected.items()) {
            if (state[key] != value) return false;
          }
          return true;
        },
        seconds(15));
    EXPECT_TRUE(settled) << c.label << ": expected " << write_json(expected) << ", shown " << write_json(state);
    if (c.label == "downloading zh") {
      EXPECT_TRUE(screenshot("h27-update-downloading.png"));
    }
  }

  // The button in state "error" checks again.
  {
    std::lock_guard lock(mutex);
    status = R"({"state":"error","error":"x"})";
  }
  eval(widget);
  // The last case left the stored language at English, so the label to wait for is the English
  // one.
  ASSERT_TRUE(pump_until([&] { return parsed(eval(kWidgetState))["button"] == "Update"; }, seconds(15)));
  // Counts the POST requests for a check received so far; each comparison adds 0 or 1.
  const auto checks_before = [&] {
    std::size_t n = 0;
    for (const auto& r : service_.requests()) n += r.path == "/update/check" && r.method == "POST";
    return n;
  };
  // Taken just before the click, so the wait asks for exactly one more request whatever came
  // earlier.
  const std::size_t before = checks_before();
  eval("document.getElementById('vq-upd-btn').click()");
  EXPECT_TRUE(pump_until([&] { return checks_before() == before + 1; }, seconds(15)));
}

// Judges the rhythm by the delays passed to setTimeout, which the fixture page records, and not by
// measured time, so a slow machine does not distort the intervals.
TEST_F(WebViewHostTest, UpdateWidgetPollsEvery700MsWhileDownloadingAndEvery8SOtherwise) {
  std::mutex mutex;
  std::string status = R"({"state":"downloading","version":"0.2.0","downloaded":1,"total":10})";
  service_.on("/update/status", [&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    return ScriptedResponse::json(200, status);
  });
  make_host();
  ASSERT_TRUE(load_and_wait(service_address_ + "/"));
  // The widget's own ticks are the 700 and 8000 ms timers the page records.
  const auto ticks = [&] {
    // Other timers on the page are filtered out. A failed evaluation yields an empty array, so
    // size() counts as zero.
    json delays = parsed(eval("window.__delays.filter(function (d) { return d === 700 || d === 8000; })"));
    return delays.is_array() ? delays : json::array();
  };
  ASSERT_TRUE(pump_until([&] { return ticks().size() >= 3; }, seconds(20)));
  for (const auto& delay : ticks()) EXPECT_EQ(delay, 700);
  {
    std::lock_guard lock(mutex);
    status = R"({"state":"idle"})";
  }
  // The timer already running was set for 700 ms; when it fires, the widget reads the idle status
  // and sets the next one to 8000 ms.
  ASSERT_TRUE(pump_until([&] { return ticks().back() == 8000; }, seconds(15)));
  const std::size_t polls = ticks().size();
  // 1500 ms would fit two more ticks at 700 ms but is far below 8000 ms, so an unchanged count
  // shows that the slower rhythm took effect.
  pump_for(milliseconds(1500));
  EXPECT_EQ(ticks().size(), polls);  // nothing more before the 8 s are up
}

TEST_F(WebViewHostTest, VersionBadgeOnTheCloudConsole) {
  make_host();
  ASSERT_TRUE(load_and_wait(cloud_.url() + "/"));
  json badge;
  ASSERT_TRUE(pump_until([&] {
    // Gives null until the badge exists, so an array both ends the wait and carries the three
    // values to compare.
    badge = parsed(eval("(function(){var b=document.getElementById('vq-ver');return b?[b.textContent,b.title,b.style.pointerEvents]:null;})()"));
    return badge.is_array();
  }));
  EXPECT_EQ(badge, json::array({"v0.1.11", "Tolvane v0.1.11", "none"}));
}

// Follows the guide from an empty model list to the cloud console. It must wait for two things, a
// model in the health reply and a closed dialog, and the test supplies them one at a time.
TEST_F(WebViewHostTest, SetupGuideOpensTheDialogWaitsForAModelAndMovesToTheCloudConsole) {
  std::mutex mutex;
  std::string health = R"({"status":"ok","models":[]})";
  // The health reply starts with no models and is replaced later under the same mutex.
  service_.on("/health", [&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    return ScriptedResponse::json(200, health);
  });
  make_host();
  const GuiLogTail log;
  lacks_usable_model_ = true;
  host_->load_start_page();
  ASSERT_TRUE(pump_until([&] { return log.contains("[Setup] 供应商引导状态: open@"); }));
  // The evaluation's own report may come after the message the script sent while running.
  EXPECT_TRUE(pump_until([&] { return log.contains("[Setup] 引导脚本已注入"); }, seconds(15)));
  // The fixture page serves its dialog hidden and nothing in the test clicked the button, so an
  // open dialog is the guide's doing.
  EXPECT_EQ(parsed(eval("document.getElementById('provModal').hidden")), false);
  EXPECT_EQ(parsed(eval("document.querySelector('#provModal .pm-body').firstElementChild.id")), "vq-setup-hint");
  EXPECT_EQ(parsed(eval("document.getElementById('vq-setup-hint').textContent")),
            "还没有可用模型：填 Base URL 与 API Key →「一键获取模型」→ 保存，就能开始用了。");
  EXPECT_TRUE(screenshot("h27-setup-guide.png"));
  // Rebuilds the report from the page's current size and pixel ratio, so the check holds on any
  // display instead of relying on fixed numbers.
  const json size = parsed(eval("'open@' + innerWidth + 'x' + innerHeight + ' dpr=' + devicePixelRatio"));
  EXPECT_TRUE(log.contains("[Setup] 供应商引导状态: " + size.get<std::string>()));

  // A model appears, but the dialog is still open: the guide keeps waiting.
  {
    std::lock_guard lock(mutex);
    health = R"({"status":"ok","models":["gpt-test"]})";
  }
  // Three seconds for the guide to notice the model; it must neither report ready nor leave the
  // setup page while the dialog is open.
  pump_for(milliseconds(3000));
  EXPECT_FALSE(log.contains("[Setup] 供应商引导状态: ready"));
  EXPECT_EQ(host_->current_url(), service_address_ + "/?setup=1");

  // Closing the dialog fulfils the second condition. lacks_usable_model_ stays true to the end, so
  // the move to the cloud console cannot come from that callback changing its answer.
  eval("document.getElementById('provModal').hidden = true");
  ASSERT_TRUE(pump_until([&] { return log.contains("[Setup] 供应商引导状态: ready"); }, seconds(20)));
  ASSERT_TRUE(wait_for_load_of(cloud_.url() + "/"));
}

// Uses a service page without the button and the dialog, so the guide runs out of tries.
TEST_F(WebViewHostTest, SetupGuideReportsMissingAfter61TriesWithoutADialog) {
  TestUpstream bare;
  bare.on("/", [](const RecordedRequest&) {
    return ScriptedResponse::text(200, "text/html; charset=utf-8", console_fixture_page(false));
  });
  bare.on("/health", [](const RecordedRequest&) { return ScriptedResponse::json(200, R"({"models":[]})"); });
  // Set before make_host, so the host treats this server as the service from the start.
  service_address_ = bare.url();
  make_host();
  const GuiLogTail log;
  lacks_usable_model_ = true;
  host_->load_start_page();
  // Sixty waits of 150 ms add up to about 9 seconds, well within the 30 allowed.
  ASSERT_TRUE(pump_until([&] { return log.contains("[Setup] 供应商引导状态: missing"); }, seconds(30)));
  // The guide's retries are its 150 ms timers: one after each of the first 60 tries.
  EXPECT_EQ(parsed(eval("window.__delays.filter(function (d) { return d === 150; }).length")), 60);
  // Exactly one report for the whole run: the tries themselves are not logged as states.
  EXPECT_EQ(log.count_containing("[Setup] 供应商引导状态:"), 1u);
}

// Sends messages as a page would and checks the effects on both sides: answers in the page, a file
// on disk, the window's theme, and log lines. The steps build on each other through __answers and
// the replaced registry, so their order matters.
TEST_F(WebViewHostTest, PageChannelEndToEnd) {
  make_host();
  ASSERT_TRUE(load_and_wait(service_address_ + "/"));
  const GuiLogTail log;

  // "agent-list": the registry's agents in order, answered through __agentIpcResult.
  eval("window.ipc.postMessage(JSON.stringify({channel: 'agent-list', requestId: 5}))");
  ASSERT_TRUE(pump_until([&] { return parsed(eval("window.__answers.length")) == 1; }));
  // Each recorded answer is a pair: the request number at index 0 and the result at index 1.
  const json answer = parsed(eval("window.__answers[0]"));
  EXPECT_EQ(answer[0], 5);
  EXPECT_EQ(answer[1]["ok"], true);
  const auto registry = load_agent_registry();
  ASSERT_TRUE(registry);
  // Asserted before the loop because the loop indexes both lists by the same position.
  ASSERT_EQ(answer[1]["agents"].size(), registry->size());
  for (std::size_t i = 0; i < registry->size(); ++i) {
    EXPECT_EQ(answer[1]["agents"][i]["id"], (*registry)[i].id);
    EXPECT_EQ(answer[1]["agents"][i]["found"], false);
  }

  // Two requests at once are answered in order; one without a number gets 0.
  eval("window.__answers = []; window.ipc.postMessage(JSON.stringify({channel: 'agent-list', requestId: 21}));"
       "window.ipc.postMessage(JSON.stringify({channel: 'agent-list'}))");
  ASSERT_TRUE(pump_until([&] { return parsed(eval("window.__answers.length")) == 2; }));
  EXPECT_EQ(parsed(eval("window.__answers.map(function (a) { return a[0]; })")), json::array({21, 0}));
  // Cut back to one entry, so the next answer makes the length 2 and sits at index 1.
  eval("window.__answers = [window.__answers[0]]");

  // "agent-connect" writes the agent's file and the page receives the result.
  {
    // The scratch folder lives only for this block; the copy at the registry's path remains. The
    // host is already running at this point, so the connect request succeeds only if the new
    // registry is used.
    TempDir scratch;
    fs::copy_file(scratch.write_file("agents.json", R"({"agents":[{"id":"gen","name":"Gen",
      "configPaths":["~/.gen-live/config.json"],"template":"generic"}]})"),
                  agent_registry_path(), fs::copy_options::overwrite_existing);
  }
  // The same place as the path with the tilde in the registry entry. HOME must be set, as a path
  // cannot be built from a null pointer.
  const fs::path agent_file = fs::path(std::getenv("HOME")) / ".gen-live/config.json";
  eval("window.ipc.postMessage(JSON.stringify({channel: 'agent-connect', requestId: 6, payload: {agent: 'gen', baseUrl: '" +
       service_address_ + "'}}))");
  ASSERT_TRUE(pump_until([&] { return parsed(eval("window.__answers.length")) == 2; }));
  const json connected = parsed(eval("window.__answers[1]"));
  EXPECT_EQ(connected[0], 6);
  EXPECT_EQ(connected[1]["ok"], true) << write_json(connected);
  EXPECT_TRUE(fs::exists(agent_file));
  EXPECT_TRUE(log.contains("[AgentConnect] agent-connect → ok"));

  // Dark mode: the page's theme reaches the window's theme preference.
  eval("document.documentElement.setAttribute('data-theme', 'dark')");
  // The theme change travels from the page to the host on the main loop, so it is awaited. The GTK
  // setting is read afterwards to show that the preference reached the toolkit and not just the
  // host's own flag.
  ASSERT_TRUE(pump_until([&] { return host_->prefers_dark(); }, seconds(15)));
  gboolean dark = FALSE;
  g_object_get(gtk_widget_get_settings(host_->widget()), "gtk-application-prefer-dark-theme", &dark, nullptr);
  EXPECT_TRUE(dark);
  eval("document.documentElement.setAttribute('data-theme', 'light')");
  ASSERT_TRUE(pump_until([&] { return !host_->prefers_dark(); }, seconds(15)));

  // Another loopback port: refused, no file, one log line, no answer.
  fs::remove_all(agent_file.parent_path());
  // A new document starts with an empty __answers, so the zero expected below counts answers to
  // this page alone.
  ASSERT_TRUE(load_and_wait(other_.url() + "/"));
  eval("window.ipc.postMessage(JSON.stringify({channel: 'agent-connect', requestId: 9, payload: {agent: 'gen', baseUrl: '" +
       service_address_ + "'}}))");
  ASSERT_TRUE(pump_until([&] { return log.contains("[AgentConnect] 已拒绝非控制台页面的消息: " + other_.url()); }));
  // The refusal is already logged; the extra time would let a late answer or file show up before
  // their absence is checked.
  pump_for(milliseconds(300));
  EXPECT_FALSE(fs::exists(agent_file));
  EXPECT_EQ(parsed(eval("window.__answers.length")), 0);
  EXPECT_EQ(log.count_containing("[AgentConnect] 已拒绝非控制台页面的消息: " + other_.url() + " (agent-connect)"), 1u);
  // Takes the one-agent registry away so that it is not left for other tests.
  fs::remove(agent_registry_path());
}

}  // namespace
}  // namespace tolvane
