#pragma once
// The real `tolvane` program for end-to-end tests: a temporary HOME and data folder, a
// configuration file written by the test, a free loopback port, and a plain HTTP client to
// talk to it. The process is ended when the object goes away.
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_headers.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "common/json_writer.hpp"

namespace tolvane {

// One answer of the gateway, body read whole (a streamed body is joined).
struct GatewayAnswer {
  std::uint16_t status = 0;
  HeaderList headers;
  std::string body;
  std::string error;  // set when the request failed without an answer

  std::optional<std::string> header(std::string_view name) const {
    auto value = find_header(headers, name);
    return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
  }
  Json json() const;
};

// How the program is started, beyond the configuration.
struct GatewayOptions {
  std::string host = "127.0.0.1";  // written as server.host; the program is awaited there
  // Written as the configuration file instead of the JSON (host and port are then not filled
  // in); `listen_port` is the port the program is awaited on.
  std::optional<std::string> config_text;
  std::uint16_t listen_port = 0;
  // The configuration file's place below the home folder; with write_config false nothing is
  // written there (a first start), and `listen_port` is awaited.
  std::string config_name = "config.json";
  bool write_config = true;
  // Started under `ulimit -n` with this limit: soft and hard, or the soft one only.
  std::optional<unsigned> descriptor_limit;
  bool soft_limit_only = false;
  // Where the program's standard output goes instead of the log file that `log()` reads
  // (e.g. a named pipe the test holds open and never reads).
  std::optional<std::filesystem::path> stdout_path;
  // Runs before the start, with the home and data folders (both exist).
  std::function<void(const std::filesystem::path& home, const std::filesystem::path& data)>
      prepare;
};

class Gateway {
 public:
  // Writes `config` (server host and port are filled in) and starts the program; fails the
  // test when it does not listen within a generous bound.
  explicit Gateway(Json config, GatewayOptions options = {});
  ~Gateway();

  std::string url() const;
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& home_dir() const { return home_.path(); }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // The program's standard output so far (the service log).
  std::string log() const;
  // Waits until the service log holds `text` (its lines are written by a thread of their
  // own, a moment after the event); false after `limit`.
  bool wait_for_log(std::string_view text,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Ends the program (SIGTERM: the queued statistics are written first).
  void stop();
  // Starts the program again on the same configuration file, folders and port.
  void restart();
  const std::filesystem::path& config_path() const { return config_path_; }

  GatewayAnswer post(const std::string& path, const std::string& body,
                     HeaderList headers = {}) const;
  GatewayAnswer get(const std::string& path, HeaderList headers = {}) const;
  GatewayAnswer send(const std::string& method, const std::string& path, const std::string& body,
                     HeaderList headers) const;

 private:
  TempDir home_;
  std::filesystem::path data_dir_;
  void start();

  std::filesystem::path log_path_;
  std::filesystem::path config_path_;
  GatewayOptions options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// A configuration with one provider of the given protocol pointing at `base_url`, serving
// `models`; the first model is the default. Compression and cache shaping stay at defaults.
Json provider_config(const std::string& base_url, const std::vector<std::string>& models,
                     const std::string& protocol = "openai");

// Rows of the statistics database ("vesk_stats.db") in the data folder, as JSON objects
// with the columns of request_log, oldest first.
std::vector<Json> read_request_log(const std::filesystem::path& data_dir);

}  // namespace tolvane
