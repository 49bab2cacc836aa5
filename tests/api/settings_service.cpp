/*
 * Writes the given configuration to disk, loads the state from that file and puts its router
 * behind a port. Request helpers build raw request text and go through raw(), while stored() and
 * file_text() read the disk, not the running state.
 */
#include "api/settings_service.hpp"

#include "config/config_load.hpp"

namespace tolvane::testing {

SettingsService::SettingsService(const Json& config) {
  config_path_ = dir_.write_file("cfg/config.json", write_json_pretty(config));
  state_ = make_app_state(load_config(config_path_.string()));
  service_ = std::make_unique<RouterService>(build_router(state_));
}

namespace {

std::pair<int, Json> status_and_json(const std::optional<RawResponse>& response) {
  // Status 0 means no response came back; a non-JSON body keeps its real status beside null.
  if (!response) return {0, Json()};
  auto parsed = parse_json(response->body);
  return {response->status, parsed.ok() ? std::move(parsed.value()) : Json()};
}

}  // namespace

std::pair<int, Json> SettingsService::post(const std::string& path, const Json& body,
                                           Headers headers) {
  // Appended to the by-value copy, so the caller's list stays unchanged.
  headers.emplace_back("Content-Type", "application/json");
  return status_and_json(raw(make_request("POST", path, headers, write_json(body))));
}

std::pair<int, Json> SettingsService::get(const std::string& path, Headers headers) {
  return status_and_json(raw(make_request("GET", path, headers)));
}

std::pair<int, Json> SettingsService::send(const std::string& method, const std::string& path,
                                           const Json& body) {
  auto response = raw(make_request(method, path, {{"Content-Type", "application/json"}}, write_json(body)));
  if (!response) return {0, Json()};
  auto parsed = parse_json(response->body);
  // A 404 with body "gone" gives {404, "gone"} here, but {404, null} from post().
  return {response->status, parsed.ok() ? std::move(parsed.value()) : Json(response->body)};
}

std::optional<RawResponse> SettingsService::raw(const std::string& request_bytes) {
  return raw_request(port(), request_bytes);
}

Json SettingsService::stored() const {
  auto document = read_newer_config_file(config_path_.string());
  return document.ok() ? std::move(document.value()) : Json();
}

std::string SettingsService::file_text() const { return read_file_text(config_path_); }

void SettingsService::make_folder_unwritable() {
  const auto folder = config_path_.parent_path();
  // Frees the name "cfg" for the file written next; the configuration survives under "cfg.away",
  // where config_path_ no longer leads.
  std::filesystem::rename(folder, folder.string() + ".away");
  dir_.write_file(folder.filename().string(), "not a folder");
}

}  // namespace tolvane::testing
