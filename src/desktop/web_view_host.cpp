/*
 * Hosts the console page in a WebKit view and connects it to the desktop. The constructor shows a
 * transition page, and load_start_page later moves on to the address that decide_start_page picks.
 * Navigations are judged by the allow-list, finished loads get the desktop's scripts, and page
 * messages may produce answer scripts that wait in a queue for an idle callback. The signal
 * handlers share one Impl through a raw pointer, so the destructor has to cut them off before it
 * goes away. BrowserConsole makes the same start-page decision without a view.
 */
#include "desktop/web_view_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <system_error>

#include "api/cloud_console.hpp"
#include "api/health.hpp"
#include "config/app_paths.hpp"
#include "config/service_log.hpp"
#include "shell/page_channel.hpp"
#include "shell/page_script_texts.hpp"
#include "shell/page_scripts.hpp"
#include "shell/service_status.hpp"
#include "shell/start_page.hpp"
#include "shell/web_navigation.hpp"

namespace tolvane {

// Replaces only what is empty, so applying it twice changes nothing more. Afterwards
// open_external, lacks_usable_model and service_address can be called without a null check;
// page_loaded gets no default and has to be tested before use.
WebViewHostOptions with_default_options(WebViewHostOptions options) {
  if (options.profile_dir.empty()) options.profile_dir = app_paths().data_dir / "webview";
  if (options.cloud_console_url.empty()) options.cloud_console_url = std::string(cloud_console_url());
  if (options.version.empty()) options.version = std::string(kAppVersion);
  if (!options.open_external) options.open_external = system_browser_opener();
  if (!options.lacks_usable_model) options.lacks_usable_model = [] { return false; };
  if (!options.service_address) options.service_address = [] { return get_service_address(); };
  return options;
}

// Its address is the user data of the signal handlers, so it must stay in one place while they are
// connected; the unique_ptr in the host sees to that.
struct WebViewHost::Impl {
  WebViewHost* owner = nullptr;
  WebViewHostOptions options;
  WebKitWebView* view = nullptr;  // one reference owned here
  WebKitUserContentManager* content = nullptr;
  IpcReplyQueue replies;
  guint reply_source = 0;  // the idle callback that runs the replies, when one is pending
  bool prefers_dark = false;
  std::string pending_start_url;  // the start page being loaded, for its failure line
  std::string pending_failure_prefix;

  // Worked out on each call, so a service address that changes while the page is open counts from
  // the next navigation, load or message.
  WebAddresses addresses() const {
    return {options.service_address(), origin_of_console_url(options.cloud_console_url)};
  }

  void inject_page_scripts(const std::string& url);
  void on_ipc_message(const std::string& text);
  void queue_reply(std::string script);
};

namespace {

// What one script evaluation reports when it ends; owned by the evaluation.
struct Evaluation {
  std::function<void(Result<std::string>)> done;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership first, so each return path below frees the evaluation.
  std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // Nobody waits for the outcome, but the finish call above still handed over a value or an error
  // that has to be released.
  if (!evaluation->done) {
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    return;
  }
  if (!value) {
    std::string message = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    evaluation->done(Error{std::move(message)});
    return;
  }
  // An undefined result, or one that gives no JSON, is reported as the text null. A script ending
  // in 1 + 1 yields 2, and one ending in a string yields it with its quotes.
  std::string text = "null";
  if (!jsc_value_is_undefined(value)) {
    if (char* json = jsc_value_to_json(value, 0)) {
      text = json;
      g_free(json);
    }
  }
  g_object_unref(value);
  evaluation->done(std::move(text));
}

// Returns before the script has run; on_evaluated receives the outcome and deletes the Evaluation
// allocated here. The null world name selects the page's own script world, so the script sees the
// page's globals.
void evaluate(WebKitWebView* view, const std::string& script,
              std::function<void(Result<std::string>)> done) {
  auto* evaluation = new Evaluation{std::move(done)};
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, on_evaluated, evaluation);
}

// TRUE tells WebKit that the decision was made here, FALSE leaves it to WebKit's default. Response
// decisions, such as how to treat a content type, are not judged and take the default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* impl = static_cast<WebViewHost::Impl*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A missing address becomes an empty string, which is still put to decide_navigation.
  const std::string url = raw ? raw : "";
  switch (decide_navigation(impl->addresses(), url)) {
    case NavigationVerdict::allow:
      return FALSE;  // the web view's own handling
    case NavigationVerdict::deny_and_open:
      webkit_policy_decision_ignore(decision);
      impl->options.open_external(url);
      return TRUE;
    case NavigationVerdict::deny:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // A load passes through several stages; acting on the last one alone runs the scripts once per
  // load. WebKit reports this stage after a failed load as well.
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* impl = static_cast<WebViewHost::Impl*>(data);
  const char* raw = webkit_web_view_get_uri(view);
  const std::string url = raw ? raw : "";
  impl->inject_page_scripts(url);
  if (impl->options.page_loaded) impl->options.page_loaded(url);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
  auto* impl = static_cast<WebViewHost::Impl*>(data);
  // Only the failure of the start page is logged, recognised by an exact match of its address.
  // Clearing it afterwards keeps a repeated signal from logging it twice.
  if (failing_uri && !impl->pending_start_url.empty() && impl->pending_start_url == failing_uri) {
    append_gui_log_line(impl->pending_failure_prefix + (error ? error->message : ""));
    impl->pending_start_url.clear();
  }
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  append_gui_log_line(std::string("[WebView2] 网页进程已结束: ") +
                      (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                            : "terminated"));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<WebViewHost::Impl*>(data);
  // The value still belongs to the result and is not released here, unlike the text made from it
  // below, which is ours to free.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The channel carries texts; anything else is not a message of ours.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  g_free(text);
  impl->on_ipc_message(message);
}

// Gets the host as its data, so the destructor must remove the source if it is still waiting.
// G_SOURCE_REMOVE makes it run once; queue_reply adds a new one when needed.
gboolean run_replies_when_idle(gpointer data) {
  auto* host = static_cast<WebViewHost*>(data);
  host->run_pending_replies();
  return G_SOURCE_REMOVE;
}

}  // namespace

void WebViewHost::Impl::inject_page_scripts(const std::string& url) {
  const InjectionPlan plan =
      plan_page_scripts({addresses(), options.cloud_console_url, options.version}, url);
  for (const std::string& note : plan.notes) append_gui_log_line(note);
  // The log texts are copied into the callback because the plan is gone by the time WebKit
  // reports. A run without a success text ends silently when it works.
  for (const ScriptRun& run : plan.runs) {
    // Each run reports on its own: a refused script never stops the next one.
    evaluate(view, run.source,
             [prefix = run.failure_log_prefix, success = run.success_log](Result<std::string> outcome) {
               if (!outcome) {
                 append_gui_log_line(prefix + outcome.error_message());
               } else if (success) {
                 append_gui_log_line(*success);
               }
             });
  }
}

void WebViewHost::Impl::on_ipc_message(const std::string& text) {
  // The address comes from the view, not from the message, so a page cannot claim to be another
  // one.
  const char* raw = webkit_web_view_get_uri(view);
  IpcOutcome outcome = handle_ipc_message(addresses(), raw ? raw : "", text);
  for (const std::string& line : outcome.log_lines) append_gui_log_line(line);
  // Tests whether a theme was reported, not which one: a reported false also enters and switches
  // back to light.
  if (outcome.prefer_dark) {
    prefers_dark = *outcome.prefer_dark;
    // Every page load reports its theme; only a change restyles the window.
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(view));
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    if (static_cast<bool>(current) != prefers_dark) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", prefers_dark ? TRUE : FALSE, nullptr);
    }
  }
  if (outcome.answer_script) queue_reply(std::move(*outcome.answer_script));
}

WebViewHost::WebViewHost(WebViewHostOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.owner = this;
  impl.options = with_default_options(std::move(options));
  // With an error code the call does not throw, so a folder that cannot be created does not stop
  // the construction here.
  std::error_code ec;
  std::filesystem::create_directories(impl.options.profile_dir, ec);
  append_gui_log_line("[Main] WebView2 数据目录: " + impl.options.profile_dir.string());

  const std::string data = impl.options.profile_dir.string();
  const std::string cache = (impl.options.profile_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager. The context is released in the same way
  // once the view has it.
  g_object_unref(manager);

  impl.content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(impl.content, "script-message-received::ipc", G_CALLBACK(on_script_message), &impl);
  webkit_user_content_manager_register_script_message_handler(impl.content, "ipc");
  // Injected at document start, so the bridge is in place before the page's own scripts run;
  // frames inside the page do not get it.
  WebKitUserScript* bridge = webkit_user_script_new(
      std::string(k_ipc_bridge_js).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl.content, bridge);
  webkit_user_script_unref(bridge);

  // Both properties can be set only during construction, which is why the context and the content
  // manager are built first.
  impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", impl.content, nullptr));
  // A new widget has a floating reference. Sinking it makes it the host's own, so the view
  // survives being taken out of its container.
  g_object_ref_sink(impl.view);
  g_object_unref(context);
  // Connected before the transition page is loaded, so its load events already reach these
  // handlers.
  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
  g_signal_connect(impl.view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  g_signal_connect(impl.view, "load-failed", G_CALLBACK(on_load_failed), &impl);
  g_signal_connect(impl.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &impl);

  const std::string transition = escape_html(kTransitionMessage);
  webkit_web_view_load_html(impl.view, transition.c_str(), nullptr);
  append_gui_log_line("[Main] WebView2 已创建（过渡页）");
}

WebViewHost::~WebViewHost() {
  // The idle callback holds a raw pointer to the host and would otherwise run after its end. The
  // host's own evaluation callbacks need no such step, as they carry copies and no pointer to
  // Impl.
  if (impl_->reply_source != 0) g_source_remove(impl_->reply_source);
  g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
  webkit_user_content_manager_unregister_script_message_handler(impl_->content, "ipc");
  GtkWidget* widget = GTK_WIDGET(impl_->view);
  // The container has a reference of its own; removing the view drops that one before the host
  // gives up its own below.
  if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
    gtk_container_remove(GTK_CONTAINER(parent), widget);
  }
  g_object_unref(impl_->view);
  g_object_unref(impl_->content);
}

GtkWidget* WebViewHost::widget() const { return GTK_WIDGET(impl_->view); }

void WebViewHost::load_start_page() {
  Impl& impl = *impl_;
  const StartPageStep step = decide_start_page(impl.options.lacks_usable_model(),
                                               impl.options.service_address(),
                                               impl.options.cloud_console_url);
  append_gui_log_line(step.log_line);
  // Without an address the step has only its log line, and the page on show stays.
  if (!step.url) return;
  // Recorded before the load begins, so that on_load_failed can recognise this address and has the
  // prefix for its line.
  impl.pending_start_url = *step.url;
  impl.pending_failure_prefix = step.failure_prefix;
  webkit_web_view_load_uri(impl.view, step.url->c_str());
}

void WebViewHost::show_status_page(std::string_view message) {
  // A status page replaces any start page still loading: its failure is no longer news.
  impl_->pending_start_url.clear();
  navigate(status_page_url(message));
}

void WebViewHost::navigate(const std::string& url) { webkit_web_view_load_uri(impl_->view, url.c_str()); }

std::string WebViewHost::current_url() const {
  const char* raw = webkit_web_view_get_uri(impl_->view);
  return raw ? raw : "";
}

// The callback runs later from the main loop, possibly after the host is gone, so whatever it
// captures must last that long.
void WebViewHost::run_script(const std::string& script, std::function<void(Result<std::string>)> done) {
  evaluate(impl_->view, script, std::move(done));
}

void WebViewHost::Impl::queue_reply(std::string script) {
  replies.push(std::move(script));
  // Never run the answer inside the message callback: it runs from the main loop, later.
  if (reply_source == 0) reply_source = g_idle_add(run_replies_when_idle, owner);
}

void WebViewHost::run_pending_replies() {
  // Zero lets the next queue_reply schedule again, and keeps the destructor from removing a source
  // that has already ended.
  impl_->reply_source = 0;
  for (const std::string& script : impl_->replies.take_all()) {
    evaluate(impl_->view, script, [](Result<std::string> outcome) {
      if (!outcome) append_gui_log_line("[AgentConnect] 回传前端失败: " + outcome.error_message());
    });
  }
}

// False until a page reports a theme.
bool WebViewHost::prefers_dark() const { return impl_->prefers_dark; }

BrowserConsole::BrowserConsole(WebViewHostOptions options)
    : options_(with_default_options(std::move(options))) {}

// Without an address nothing is opened and only the log line remains. The step's failure prefix
// goes unused, because no load result comes back from the opener.
void BrowserConsole::load_start_page() {
  const StartPageStep step = decide_start_page(options_.lacks_usable_model(),
                                               options_.service_address(),
                                               options_.cloud_console_url);
  append_gui_log_line(step.log_line);
  if (step.url) options_.open_external(*step.url);
}

}  // namespace tolvane
