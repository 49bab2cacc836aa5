#pragma once
// The service's own router over real sockets with a real configuration file: a temporary
// folder holding "cfg/config.json", the state loaded from it as the embedded service loads
// it, and small JSON request helpers.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/router_service.hpp"
#include "common/json_writer.hpp"
#include "pipeline/app_state.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

class SettingsService {
 public:
  explicit SettingsService(const Json& config);

  AppState& state() { return *state_; }
  std::uint16_t port() const { return service_->port(); }
  const std::filesystem::path& config_path() const { return config_path_; }
  std::filesystem::path folder() const { return config_path_.parent_path(); }

  // Status and parsed body (null when the body is not JSON).
  std::pair<int, Json> post(const std::string& path, const Json& body, Headers headers = {});
  std::pair<int, Json> get(const std::string& path, Headers headers = {});
  // Any method with a JSON body; the body's text as a JSON string when it is not JSON.
  std::pair<int, Json> send(const std::string& method, const std::string& path, const Json& body);
  std::optional<RawResponse> raw(const std::string& request_bytes);

  // The stored document as the store reads it (the newer twin, decrypted); null when none.
  Json stored() const;
  std::string file_text() const;
  // Puts a file where the configuration folder was: root ignores permission bits, but nobody
  // can create a file inside a file, so every later write fails.
  void make_folder_unwritable();

 private:
  TempDir dir_{"tolvane-settings"};
  std::filesystem::path config_path_;
  AppStateHandle state_;
  std::unique_ptr<RouterService> service_;
};

}  // namespace tolvane::testing
