/*
 * Decides for each request whether a ready server address can be given, and manages the child
 * process behind it. A configured endpoint is returned at once; otherwise the local port is
 * probed, and success launches one warm-up while failure may start a child. Requests, the warm-up
 * task and the idle watchdog meet in LlamaServer, where separate mutexes guard the child, the
 * timestamps and the last error, and atomics hold the warm-up flags. Stopping clears those flags,
 * so the next child is warmed again.
 */
#include "compress/llama_server.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/unicode.hpp"
#include "compress/llama_launch.hpp"
#include "compress/scoring_process.hpp"
#include "compress/scoring_requests.hpp"
#include "config/config.hpp"
#include "config/log_exception.hpp"
#include "config/service_log.hpp"
#include "net/http_client.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvane {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kProbeLimit = 400ms;
constexpr auto kProbeSpacing = 1s;
constexpr auto kStartBackoff = 5s;
constexpr auto kLoadGrace = 90s;
constexpr auto kReapPeriod = 60s;

Result<std::string> warming() { return Error{std::string(kLlmWarming)}; }

void set_probe_failure(LlamaServer& server, std::optional<LlamaServer::Instant> when) {
  std::lock_guard lock(server.probe_mutex);
  server.last_probe_failure = when;
}

std::optional<LlamaServer::Instant> probe_failure(LlamaServer& server) {
  std::lock_guard lock(server.probe_mutex);
  return server.last_probe_failure;
}

// A transport error, a timeout or a status outside 200 to 299 all count as not ready. The short
// limit bounds how long a request can be held up by this check.
asio::awaitable<bool> probe(const HttpClient& client, const std::string& base) {
  UpstreamRequest request;
  request.method = "GET";
  request.url = base + "/health";
  request.timeout = kProbeLimit;
  auto answer = co_await client.send(std::move(request));
  co_return answer && answer->status() >= 200 && answer->status() <= 299;
}

// Steps 7 to 12 of a start attempt: the error text, or nothing when the child was started.
Result<void> start_child(LlmScorerState& state, const LlmCfg& cfg) {
  LlamaServer& server = state.server;
  const auto bin = resolve_llm_asset_path(cfg.server_bin, AssetKind::server_program);
  std::error_code ec;
  // The resolver falls back to the configured path when it finds nothing, so existence has to be
  // tested again before the spawn.
  if (!std::filesystem::is_regular_file(bin, ec)) return Error{"找不到 llama-server: " + bin.string()};
  const auto model = resolve_llm_asset_path(cfg.model_path, AssetKind::model);
  if (!std::filesystem::is_regular_file(model, ec)) return Error{"找不到压缩模型: " + model.string()};
  const LlamaSizes sizes = llama_sizes(cfg, processor_count());
  auto child = spawn_scoring_process(bin.string(), llama_arguments(cfg, model.string(), sizes));
  if (!child) return Error{"拉起 llama-server 失败: " + child.error_message()};
  install_scoring_job(child.value());
  log_info(llama_launch_line(cfg, sizes));
  {
    std::lock_guard lock(server.child_mutex);
    server.child = std::move(child.value());
  }
  {
    std::lock_guard lock(server.last_error_mutex);
    // Clears the reason of an earlier failure, which claim_start would otherwise keep returning
    // during the backoff.
    server.last_error.reset();
  }
  log_info("LLM: 模型加载中，本次请求先用词法抽取，加载完成后自动接入");
  return {};
}

// Step 6.2: one start attempt at a time, none within 5 s of the last. The error text to
// answer with, or nothing when this caller makes the attempt.
std::optional<std::string> claim_start(LlmScorerState& state) {
  LlamaServer& server = state.server;
  const auto now = state.clock.monotonic();
  // Held over both the test and the update, so two concurrent callers cannot both claim a start.
  // The error and probe mutexes are taken inside it; code holding either of those must not take
  // this one.
  std::lock_guard lock(server.last_start_mutex);
  if (server.last_start && now - *server.last_start < kStartBackoff) {
    std::lock_guard error_lock(server.last_error_mutex);
    if (server.last_error) return *server.last_error;
    // A recent start without a recorded error means that the attempt is still under way or its
    // child has already gone, so the caller is told to wait.
    set_probe_failure(server, now);
    return std::string(kLlmWarming);
  }
  server.last_start = now;
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<std::string>> ensure_llama_server(LlmScorerState& state, const LlmCfg& cfg,
                                                         std::shared_ptr<HttpClient> client) {
  LlamaServer& server = state.server;
  const std::string_view endpoint = trim(cfg.endpoint);
  if (!endpoint.empty()) {
    // An external server is neither probed nor warmed here, so it counts as warm from the start.
    server.warmed->store(true);
    std::string_view base = endpoint;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    co_return std::string(base);
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(cfg.port);

  const bool running = llama_server_running(server);
  if (running && !server.warmed->load()) {
    // Spares requests a probe while the child loads: after a failure at 10.0 s, a request at 10.4
    // s is answered at once and one at 11.0 s probes again.
    const auto failed = probe_failure(server);
    if (failed && state.clock.monotonic() - *failed < kProbeSpacing) co_return warming();
  }

  // Probing comes before any start, so a server already listening on the port is used even when
  // this process has no child.
  if (co_await probe(*client, base)) {
    {
      std::lock_guard lock(server.known_base_mutex);
      if (server.known_base.empty()) log_info("LLM: 复用已在运行的 llama-server " + base);
      server.known_base = base;
    }
    set_probe_failure(server, std::nullopt);
    {
      std::lock_guard lock(server.last_used_mutex);
      // Idle time is measured from this stamp, so each request that finds the server healthy
      // postpones the reaping.
      server.last_used = state.clock.monotonic();
    }
    // The exchange lets one caller launch the warm-up; the flag stays set until stop_llama_server
    // clears it.
    if (!server.warmup_started.exchange(true)) {
      const auto limit = std::chrono::milliseconds(std::max<std::uint64_t>(cfg.timeout_ms, 1000));
      // The task holds its own client pointer, base copy and warmed pointer, and no reference to
      // the state, so it may outlive this call.
      asio::co_spawn(co_await asio::this_coro::executor, warm_up_llama_server(client, base, server.warmed, limit),
                     [](std::exception_ptr error) { log_escaped_exception(error, "LLM 预热任务异常"); });
    }
    if (server.warmed->load()) co_return base;
    co_return warming();
  }

  set_probe_failure(server, state.clock.monotonic());
  // A child still loading is never restarted.
  if (llama_server_running(server)) co_return warming();
  if (auto answer = claim_start(state)) co_return Error{*answer};

  // Removes what is left of an earlier child and resets its warm-up flags, so the new one is not
  // taken for warmed.
  stop_llama_server(server);
  auto started = start_child(state, cfg);
  if (!started) {
    {
      std::lock_guard lock(server.last_error_mutex);
      server.last_error = started.error_message();
    }
    log_warning("LLM: 拉起失败（5s 内不重试）: " + started.error_message());
    co_return Error{started.error_message()};
  }
  // The stop above cleared the failure time. Setting it again lets the next requests skip the
  // probe while the child begins to load.
  set_probe_failure(server, state.clock.monotonic());
  co_return warming();
}

bool llama_server_running(LlamaServer& server) {
  std::lock_guard lock(server.child_mutex);
  if (!server.child) return false;
  if (server.child->running()) return true;
  server.child.reset();
  return false;
}

// Safe to call without a child: the flags are reset and the rest is skipped. The child is closed
// and its job released before the handle is dropped, since both steps need it.
void stop_llama_server(LlamaServer& server) {
  server.warmup_started.store(false);
  server.warmed->store(false);
  set_probe_failure(server, std::nullopt);
  std::lock_guard lock(server.child_mutex);
  if (server.child) {
    server.child->close();
    release_scoring_job(server.child);
    server.child.reset();
  }
}

bool reap_idle_llama_server_once(LlmScorerState& state, std::uint64_t idle_exit_s) {
  LlamaServer& server = state.server;
  if (idle_exit_s == 0 || !llama_server_running(server)) return false;
  const auto now = state.clock.monotonic();
  // A loading child has not refreshed last_used, which may date from an earlier run. Without this
  // grace period, a stamp an hour old would get the new child stopped before it was ready.
  if (!server.warmed->load()) {
    std::lock_guard lock(server.last_start_mutex);
    if (server.last_start && now - *server.last_start < kLoadGrace) return false;
  }
  LlamaServer::Instant last_used;
  {
    std::lock_guard lock(server.last_used_mutex);
    last_used = server.last_used;
  }
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - last_used).count();
  // The stamp may be newer than now, as another request can update it in between. The negative
  // case must be caught before the cast, which would turn it into a huge idle time.
  if (idle < 0 || static_cast<std::uint64_t>(idle) < idle_exit_s) return false;
  stop_llama_server(server);
  log_info("LLM: 空闲 " + std::to_string(idle) + "s，回收 llama-server");
  return true;
}

// The limit is taken by value, so a running watchdog keeps the one it was started with.
asio::awaitable<void> reap_idle_llama_server(std::shared_ptr<LlmScorerState> state, std::uint64_t idle_exit_s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kReapPeriod);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the runtime is stopping
    reap_idle_llama_server_once(*state, idle_exit_s);
  }
}

asio::awaitable<void> warm_up_llama_server(std::shared_ptr<HttpClient> client, std::string base,
                                           std::shared_ptr<std::atomic<bool>> warmed,
                                           std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  auto answer = co_await client->send(warm_up_request(base, limit));
  const bool ok = answer && answer->status() >= 200 && answer->status() <= 299;
  // Set after a failure too: warmup_started stays true, so no second warm-up would follow and
  // requests would be answered "llm-warming" for as long as the server ran.
  warmed->store(true);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (ok) {
    log_info("LLM: 预热完成 " + std::to_string(ms.count()) + "ms，后续打分不再承担一次性开销");
  } else {
    log_warning("LLM: 预热请求失败（" + std::to_string(ms.count()) + "ms），首次打分可能偏慢");
  }
}

}  // namespace tolvane
