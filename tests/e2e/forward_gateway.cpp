/*
 * Runs the real program as a child process and talks to it over HTTP. The constructor prepares a
 * temporary home, writes or skips the configuration, lets the prepare hook act and starts the
 * process; it returns once the port answers or a test failure is recorded. Requests go through one
 * client shared by every Gateway object and come back as GatewayAnswer values. Request rows are
 * read straight from the SQLite file in the data folder, with no help from the program.
 */
#include "e2e/forward_gateway.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/json_writer.hpp"
#include "net/http_client.hpp"

namespace tolvane {
namespace {

HttpClientHandle shared_client() {
  static HttpClientHandle client = build_http_client(ProxyCfg{});
  return client;
}

}  // namespace

// A body that does not parse gives a null Json instead of an exception, so a test sees a failed
// comparison.
Json GatewayAnswer::json() const {
  auto parsed = parse_json(body);
  return parsed.ok() ? parsed.value() : Json();
}

Gateway::Gateway(Json config, GatewayOptions options) : home_("tolvane-e2e") {
  data_dir_ = home_.path() / "data";
  std::filesystem::create_directories(data_dir_);
  std::filesystem::permissions(data_dir_, std::filesystem::perms::owner_all);
  log_path_ = home_.path() / "gateway.log";
  config_path_ = home_.path() / options.config_name;
  // Without a generated configuration the port is not filled in, so the caller's listen_port must
  // match the port the program really uses: start() waits on it and url() points to it.
  if (!options.write_config) {
    port_ = options.listen_port;
  } else if (options.config_text) {
    port_ = options.listen_port;
    home_.write_file(options.config_name, *options.config_text);
  } else {
    port_ = static_cast<std::uint16_t>(free_loopback_port());
    config["server"]["host"] = options.host;
    config["server"]["port"] = port_;
    home_.write_file(options.config_name, write_json_pretty(config));
  }
  // The hook comes after the configuration is written and before the start, so it can still alter
  // that file or seed the data folder.
  if (options.prepare) options.prepare(home_.path(), data_dir_);
  options_ = std::move(options);
  start();
}

void Gateway::start() {
  ProcessOptions process_options;
  process_options.set_env = {{"HOME", home_.path().string()},
                             {"BRASQUEL_DATA_DIR", data_dir_.string()},
                             {"NO_COLOR", "1"}};
  // Inherited proxy settings could steer the program's upstream calls away from a test server on
  // loopback.
  process_options.unset_env = {"USERPROFILE", "BRASQUEL_CONFIG", "http_proxy", "https_proxy",
                               "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  process_options.stdout_path = options_.stdout_path.value_or(log_path_).string();
  process_options.stderr_path = (home_.path() / "gateway.err").string();
  std::vector<std::string> argv{TOLVANE_BINARY, "--config", config_path_.string()};
  // With a soft limit of 64 the command becomes sh -c 'ulimit -Sn 64 && exec "$0" "$@"' followed
  // by the binary and its arguments. The binary lands in $0 and the rest in $@; exec replaces the
  // shell, so pid() and the stop signal reach the program itself.
  if (options_.descriptor_limit) {
    argv.insert(argv.begin(), {"sh", "-c",
                               std::string(options_.soft_limit_only ? "ulimit -Sn " : "ulimit -n ") +
                                   std::to_string(*options_.descriptor_limit) +
                                   " && exec \"$0\" \"$@\""});
  }
  process_ = std::make_unique<ChildProcess>(std::move(argv), process_options);
  if (!wait_for_port(port_, std::chrono::seconds(20))) {
    // ADD_FAILURE is not fatal: the object is still built and the test body runs on.
    ADD_FAILURE() << "tolvane did not listen on " << port_ << "; log:\n" << log();
  }
}

void Gateway::restart() {
  stop();
  start();
}

Gateway::~Gateway() { stop(); }

void Gateway::stop() {
  // The check makes a second stop harmless, as when a test stops the program and the destructor
  // follows.
  if (process_) {
    process_->terminate(std::chrono::seconds(10));
    process_.reset();
  }
}

std::string Gateway::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Gateway::log() const { return read_file_text(log_path_); }

bool Gateway::wait_for_log(std::string_view text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

GatewayAnswer Gateway::post(const std::string& path, const std::string& body,
                            HeaderList headers) const {
  if (!find_header(headers, "content-type")) headers.emplace_back("content-type", "application/json");
  return send("POST", path, body, std::move(headers));
}

GatewayAnswer Gateway::get(const std::string& path, HeaderList headers) const {
  return send("GET", path, "", std::move(headers));
}

GatewayAnswer Gateway::send(const std::string& method, const std::string& path,
                            const std::string& body, HeaderList headers) const {
  UpstreamRequest request;
  request.method = method;
  request.url = url() + path;
  request.headers = std::move(headers);
  request.body = body;
  request.timeout = std::chrono::seconds(60);
  GatewayAnswer out;
  auto sent = shared_client()->send_blocking(std::move(request));
  if (!sent.ok()) {
    out.error = sent.error_message();
    return out;
  }
  out.status = sent->status();
  out.headers = sent->headers();
  auto all = sent->read_all_blocking();
  // An answer that breaks off in its body keeps its status and headers beside the error; a request
  // that got no answer leaves status at 0.
  if (!all.ok()) {
    out.error = all.error_message();
    return out;
  }
  out.body = std::move(all.value());
  return out;
}

Json provider_config(const std::string& base_url, const std::vector<std::string>& models,
                     const std::string& protocol) {
  Json provider = {{"name", "up"},       {"label", "up"},     {"protocol", protocol},
                   {"base_url", base_url}, {"api_key", "sk-test-key"},
                   {"models", models},   {"enabled", true}};
  Json config;
  // "active" must equal the provider's "name" above; the same "up" is what the row tests expect in
  // the provider column.
  config["providers"] = {{"active", "up"}, {"list", Json::array({provider})}};
  config["models"] = {{"default_model", models.empty() ? "" : models.front()}};
  return config;
}

std::vector<Json> read_request_log(const std::filesystem::path& data_dir) {
  std::vector<Json> rows;
  sqlite3* db = nullptr;
  const auto file = (data_dir / "vesk_stats.db").string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, so it is closed here too. The
    // caller gets an empty vector, the same as for a table without rows.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT model, provider, style, prompt_tokens, output_tokens, cache_read, cache_write, "
      "cache_miss FROM request_log ORDER BY id";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto text = [&](int i) {
        const auto* p = sqlite3_column_text(stmt, i);
        // SQLite returns a null pointer for an SQL NULL, from which a std::string must not be
        // built.
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
      };
      rows.push_back({{"model", text(0)},
                      {"provider", text(1)},
                      {"style", text(2)},
                      {"prompt_tokens", sqlite3_column_int64(stmt, 3)},
                      {"output_tokens", sqlite3_column_int64(stmt, 4)},
                      {"cache_read", sqlite3_column_int64(stmt, 5)},
                      {"cache_write", sqlite3_column_int64(stmt, 6)},
                      {"cache_miss", sqlite3_column_int64(stmt, 7)}});
    }
  }
  // The statement goes first, because sqlite3_close refuses a connection that still has one open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

}  // namespace tolvane
