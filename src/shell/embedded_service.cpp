#include "shell/embedded_service.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/cross_origin.hpp"
#include "api/http_server.hpp"
#include "api/router.hpp"
#include "compress/llama_server.hpp"
#include "config/app_paths.hpp"
#include "config/config_load.hpp"
#include "config/config_save.hpp"
#include "config/log_exception.hpp"
#include "config/service_log.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/stats_recorder.hpp"
#include "shell/service_status.hpp"

// GCC 12 reports a mismatched operator delete inside Asio's coroutine frame allocator when it
// inlines it; the frames are allocated and freed by the same awaitable_frame_base pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvane {
namespace {

namespace asio = boost::asio;

// The runtimes of the running service threads, for stop_embedded_services.
std::mutex runtimes_mutex;  // guards runtimes
std::vector<asio::io_context*> runtimes;
bool stopping = false;  // guarded by runtimes_mutex: a runtime registered late stops at once

void register_runtime(asio::io_context* io) {
  std::lock_guard lock(runtimes_mutex);
  runtimes.push_back(io);
  if (stopping) io->stop();
}

void unregister_runtime(asio::io_context* io) {
  std::lock_guard lock(runtimes_mutex);
  runtimes.erase(std::remove(runtimes.begin(), runtimes.end(), io), runtimes.end());
  // Once every service that was running has ended, a later start serves again.
  if (runtimes.empty()) stopping = false;
}

}  // namespace

std::optional<std::string> network_exposure_warning(std::string_view host, bool access_key_set) {
  if (is_loopback_host(host_without_port(host))) return std::nullopt;
  const std::string head = "监听地址 " + std::string(host) + " 不是本机回环地址：管理接口只接受本机访问，";
  if (access_key_set) return head + "来自其他主机的模型请求须携带 server.access_key";
  return head + "未设置 server.access_key，来自其他主机的请求都会被拒绝";
}

asio::awaitable<void> serve_embedded_service(std::string host, std::uint16_t port,
                                             std::shared_ptr<AppState> state, bool llm_enabled,
                                             std::uint64_t idle_exit_s, ConnectionWorkers workers) {
  const std::string address = host + ":" + std::to_string(port);
  if (auto warning = network_exposure_warning(host, !state->config.server.access_key.empty())) {
    log_warning(*warning);
  }
  auto listener = co_await bind_listener(host, port);
  if (!listener.ok()) {
    const std::string text = "监听 " + address + " 失败: " + listener.error_message();
    log_warning(text);
    set_last_service_error(text);
    co_return;
  }
  set_last_service_error("");
  log_info("内嵌 vesk 就绪: http://" + address);
  if (llm_enabled && idle_exit_s > 0) {
    // The scoring server's idle watchdog: a round a minute until the runtime stops.
    asio::co_spawn(co_await asio::this_coro::executor, reap_idle_llama_server(state->llm_scorer, idle_exit_s),
                   [](std::exception_ptr error) { log_escaped_exception(error, "LLM 空闲回收任务异常"); });
  }
  auto router = build_router(state);
  auto served = co_await serve_http(listener.value(), std::move(router), std::move(workers));
  if (!served.ok()) log_warning("服务退出: " + served.error_message());
}

void run_embedded_service(std::string config_path) {
  if (auto warning = make_data_folder_private(app_paths().data_dir)) log_warning(*warning);
  for (const std::string& removed : remove_stale_save_files(config_path)) {
    log_info("已删除上次中断的保存留下的临时文件: " + removed);
  }
  ConfigLoadReport loaded = load_config_reporting(config_path);
  Config& config = loaded.config;
  open_stats_db(app_paths().data_dir);
  if (loaded.default_file_written) log_warning("配置文件不存在，已按默认配置生成：" + config_path);

  const std::string host = config.server.host;
  const std::uint16_t port = config.server.port;
  const bool llm_enabled = config.compression.llm.enabled;
  const std::uint64_t idle_exit_s = config.compression.llm.idle_exit_s;
  std::shared_ptr<AppState> state = make_app_state(std::move(config));
  state->config_failure = std::move(loaded.failure);

  // One io_context per worker, each run by its own thread: a connection, its upstream
  // transfer (every context has its own curl multi handle) and its answer stay on one thread,
  // so no request wakes another worker on its way. The first context also runs the service
  // task and the listener.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  ConnectionWorkers workers_of_runtime{{}, true};
  for (int i = 0; i < kRuntimeWorkers; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*contexts.back()));
    workers_of_runtime.executors.push_back(contexts.back()->get_executor());
  }
  auto stop_all = [&contexts, &guards] {
    for (auto& guard : guards) guard.reset();
    for (auto& context : contexts) context->stop();
  };
  asio::co_spawn(*contexts.front(),
                 serve_embedded_service(host, port, state, llm_enabled, idle_exit_s,
                                        workers_of_runtime),
                 [&stop_all](std::exception_ptr error) {
                   log_escaped_exception(error, "服务任务异常");
                   // The service task ended: the runtime ends with it.
                   stop_all();
                 });
  for (auto& context : contexts) register_runtime(context.get());
  std::vector<std::thread> workers;
  for (auto& context : contexts) workers.emplace_back([&context] { context->run(); });
  for (auto& worker : workers) worker.join();
  for (auto& context : contexts) unregister_runtime(context.get());
  // Tasks still on the runtime (connections, streams) are destroyed with it, the workers'
  // contexts before the listener's; then the state.
  guards.clear();
  while (!contexts.empty()) contexts.pop_back();
}

std::thread spawn_service_thread(std::string config_path) {
  return std::thread([path = std::move(config_path)]() mutable {
    pthread_setname_np(pthread_self(), "vesk-embedded");
    run_embedded_service(std::move(path));
  });
}

void stop_embedded_services() {
  std::lock_guard lock(runtimes_mutex);
  stopping = true;
  for (auto* io : runtimes) io->stop();
}

}  // namespace tolvane
