/*
 * Brings the embedded service up for the desktop window and reports how that went.
 * start_service_for_window and restart_service_for_window are the thread bodies; the first goes
 * through ensure_service_running, which probes the port and then either starts a service or judges
 * the "/health" answer of whatever holds it, while the second starts a service directly. Outcomes
 * travel through the status slots, the GUI log and the window callbacks. The port-busy flag set by
 * ensure_service_running decides whether the start-up body keeps retrying. The newest thread
 * handle is shared under service_thread_mutex.
 */
#include "shell/service_starter.hpp"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

#include "api/health.hpp"
#include "common/json_writer.hpp"
#include "config/service_log.hpp"
#include "config/terminal_sink.hpp"
#include "net/http_client.hpp"
#include "shell/embedded_service.hpp"
#include "shell/service_probe.hpp"
#include "shell/service_status.hpp"

namespace tolvane {
namespace {

// The newest service thread. A handle that leaves it is detached: its thread keeps running.
// Never destroyed: the service lives until the process ends, and a joinable handle destroyed
// at exit would abort it.
std::mutex service_thread_mutex;
std::optional<std::thread>& service_thread_slot = *new std::optional<std::thread>();

std::uint32_t pid_of(const StarterEnvironment& env) {
  return env.own_pid != 0 ? env.own_pid : static_cast<std::uint32_t>(::getpid());
}

// Gives nullopt when either the request or the reading of the body fails. The HTTP status is not
// looked at, so an error page's body also reaches judge_health_answer and is judged by its
// content.
std::optional<std::string> fetch_health_body(const std::string& url) {
  // Direct, without proxy settings: the service is on this machine.
  const HttpClientHandle client = build_http_client(ProxyCfg{});
  UpstreamRequest request;
  request.method = "GET";
  request.url = url + "/health";
  request.timeout = kHealthRequestTimeout;
  request.connect_timeout = kHealthRequestTimeout;
  Result<UpstreamResponse> response = client->send_blocking(std::move(request));
  if (!response) return std::nullopt;
  Result<std::string> body = response->read_all_blocking();
  if (!body) return std::nullopt;
  return std::move(body.value());
}

// The address slot is set before the callbacks run, so they can already read the new address from
// it. Empty callbacks are skipped because calling an empty std::function throws.
void report_address(const std::string& url, const StarterWindow& window) {
  set_service_address(url);
  if (window.set_title_with_address) window.set_title_with_address(url);
  if (window.set_tray_tooltip) window.set_tray_tooltip("Tolvane · " + url);
}

void post(const StarterWindow& window, ShellMessage message) {
  if (window.post) window.post(message);
}

}  // namespace

// A steady clock keeps the waits correct when the system time is changed.
StarterClock StarterClock::real() {
  return StarterClock{[] { return std::chrono::steady_clock::now(); },
                      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

void start_embedded_service_thread(const std::string& config_path) {
  std::thread thread = spawn_service_thread(config_path);
  std::lock_guard lock(service_thread_mutex);
  // Assigning over a joinable std::thread calls std::terminate, so the old handle must be detached
  // first.
  if (service_thread_slot) service_thread_slot->detach();
  service_thread_slot = std::move(thread);
}

// Checks run from least to most knowledge: no readable JSON, then the owner word in "app", then
// process id and version. Foreign answers are refused with the best guess at what they are.
// Exactly one of reuse and a refusal text is set on return.
HealthVerdict judge_health_answer(const std::optional<std::string>& body, std::string_view url,
                                  std::uint16_t port, std::uint32_t own_pid) {
  const std::string port_text = std::to_string(port);
  HealthVerdict verdict;
  std::optional<Json> parsed;
  if (body) {
    Result<Json> read = parse_json(*body);
    if (read) parsed = std::move(read.value());
  }
  if (!parsed) {
    verdict.refusal = "端口 " + port_text +
                      " 上的服务无法识别（/health 读取失败）。请退出占用该端口的程序后重试。";
    return verdict;
  }
  const Json& health = *parsed;
  // The type checks must stay ahead of the access: the parsed value is const, where looking up an
  // absent key is not allowed, and get_ref throws on a value of another type.
  const bool ours = health.is_object() && health.contains("app") && health["app"].is_string() &&
                    health["app"].get_ref<const std::string&>() == kProductWord;
  if (ours) {
    // A missing, negative or non-numeric pid stays 0, and a missing version stays empty; both then
    // appear that way in the refusal text.
    std::uint32_t pid = 0;
    if (health.contains("pid") && health["pid"].is_number_unsigned())
      pid = static_cast<std::uint32_t>(health["pid"].get<std::uint64_t>());
    std::string version;
    if (health.contains("version") && health["version"].is_string())
      version = health["version"].get<std::string>();
    // The process id is compared before the version, so this process's own service is reused
    // whatever version it reports.
    if (pid == own_pid) {
      verdict.reuse = true;
      verdict.log_text = "[Vesk] 本进程服务已在运行，直接复用: " + std::string(url);
    } else if (version == kAppVersion) {
      verdict.reuse = true;
      verdict.log_text = "[Vesk] 复用同版本 Tolvane 实例 (pid=" + std::to_string(pid) + ", v" +
                         version + "): " + std::string(url);
    } else {
      verdict.refusal = "端口 " + port_text + " 被另一个 Tolvane 实例占用（pid=" +
                        std::to_string(pid) + "，版本 v" + version + "，当前版本 v" +
                        std::string(kAppVersion) + "）。请退出该实例后重试。";
    }
    return verdict;
  }
  // A list under "models" without the owner word is taken as a sign of an older release;
  // {"models":["a","b"]} is reported with 2 models.
  std::string inner;
  if (health.is_object() && health.contains("models") && health["models"].is_array()) {
    inner = "疑似旧版本 Tolvane（/health 无归属标识，返回 " +
            std::to_string(health["models"].size()) + " 个模型）";
  } else {
    inner = "未识别的服务（/health 不是 Tolvane 的格式）";
  }
  verdict.refusal = "端口 " + port_text + " 被其它程序占用：" + inner +
                    "。请退出占用该端口的程序（很可能是旧版 Tolvane）后，从菜单重新启动服务。";
  return verdict;
}

// The start hook receives just the configuration path, so `address` must be the one read from that
// same file, or the loop watches the wrong port. Each round probes before it looks at the
// deadline. On a clock that moves only by sleeping, that makes 135 probes: 134 pauses of 150 ms
// reach 20.1 s, the first point past 20 s.
bool spawn_service_thread(const ServiceAddress& address, const std::string& config_path,
                          const StarterEnvironment& env) {
  append_gui_log_line("[Embed] 启动内嵌 vesk：" + address.host + ":" +
                      std::to_string(address.port));
  if (env.start_service) {
    env.start_service(config_path);
  } else {
    start_embedded_service_thread(config_path);
  }
  const std::string url = local_base_url(address.host, address.port);
  const auto deadline = env.clock.now() + kServiceReadyWait;
  for (;;) {
    if (probe_local_port(url)) return true;
    if (env.clock.now() >= deadline) return false;
    env.clock.sleep(kServiceProbeInterval);
  }
}

bool ensure_service_running(const ServiceAddress& address, const std::string& config_path,
                            const StarterEnvironment& env) {
  const std::string url = local_base_url(address.host, address.port);
  const std::string port_text = std::to_string(address.port);
  if (!probe_local_port(url)) {
    append_gui_log_line("[Vesk] 启动内嵌 vesk: " + config_path + " (host=" + address.host +
                        ", port=" + port_text + ")");
    if (spawn_service_thread(address, config_path, env)) {
      append_gui_log_line("[Vesk] 内嵌服务就绪: " + url);
      set_service_status("", false);
      return true;
    }
    // An error left by the service thread explains the failure better than the time-out text. That
    // text spells out 20s, so it must change together with kServiceReadyWait.
    const std::string error = get_last_service_error();
    const std::string text = !error.empty()
                                 ? "内嵌服务启动失败：" + error
                                 : "内嵌服务未在 20s 内就绪（端口 " + port_text + "）";
    append_gui_log_line("[Vesk] " + text);
    // The error arrives as text, so a taken port is recognised by its wording. The result becomes
    // the busy flag, which makes start_service_for_window wait for the port instead of giving up.
    const bool busy = error.find("Address already in use") != std::string::npos ||
                      error.find("已在用") != std::string::npos ||
                      error.find("in use") != std::string::npos;
    set_service_status(text, busy);
    append_terminal_copy("gui", local_time_hms() + " | gui | ERROR | " + text);
    return false;
  }
  // Something already answers HTTP here, so no thread is started; its "/health" body decides
  // between reuse and refusal.
  const HealthVerdict verdict =
      judge_health_answer(fetch_health_body(url), url, address.port, pid_of(env));
  if (verdict.reuse) {
    append_gui_log_line(verdict.log_text);
    set_service_status("", false);
    return true;
  }
  append_gui_log_line("[Vesk] 拒绝复用：" + verdict.refusal);
  // A refusal counts as busy too, so the start-up body retries in case the other program exits.
  set_service_status(verdict.refusal, true);
  return false;
}

void start_service_for_window(const std::string& config_path, const StarterWindow& window,
                              const StarterEnvironment& env) {
  const ServiceAddress address = read_server_address(config_path);
  const std::string url = local_base_url(address.host, address.port);
  const bool ok = ensure_service_running(address, config_path, env);
  // Reported on failure as well, and before the message, so the address is in place when the
  // window handles the outcome.
  report_address(url, window);
  if (ok) {
    post(window, ShellMessage::service_ready);
    return;
  }
  post(window, ShellMessage::service_failed);
  if (!service_port_busy()) return;
  append_gui_log_line("[Vesk] 端口被占用，后台等待释放（最多 5 分钟）");
  const auto deadline = env.clock.now() + kBusyRetryLimit;
  // Every round probes and judges afresh, so the port may be taken over by a reusable instance as
  // well as by a new service. With instant attempts there are 60: the last pause starts at 295 s.
  // Failed rounds post nothing, since the window has already been told of the failure.
  for (int attempt = 1; env.clock.now() < deadline; ++attempt) {
    env.clock.sleep(kBusyRetryInterval);
    if (ensure_service_running(address, config_path, env)) {
      append_gui_log_line("[Vesk] 第 " + std::to_string(attempt) + " 次重试成功，服务已就绪");
      report_address(url, window);
      post(window, ShellMessage::service_ready);
      return;
    }
    // The last attempt has refreshed the flag; a failure for another reason will not go away by
    // waiting for the port.
    if (!service_port_busy()) break;
  }
  append_gui_log_line("[Vesk] 等待端口超时，请手动检查占用进程");
}

void restart_service_for_window(const std::string& config_path, const StarterWindow& window,
                                const StarterEnvironment& env) {
  const ServiceAddress address = read_server_address(config_path);
  {
    // The lock must be released before the service is started: start_embedded_service_thread takes
    // the same mutex, which is not recursive, and would deadlock.
    std::lock_guard lock(service_thread_mutex);
    if (service_thread_slot) {
      append_gui_log_line("[Embed] vesk 线程 detach（进程退出时自动回收）");
      service_thread_slot->detach();
      service_thread_slot.reset();
    }
  }
  env.clock.sleep(kRestartPause);
  const bool ok = spawn_service_thread(address, config_path, env);
  report_address(local_base_url(address.host, address.port), window);
  post(window, ok ? ShellMessage::service_ready : ShellMessage::service_failed);
}

}  // namespace tolvane
