#pragma once
// The real surroundings of an update: the test upstream serving the manifest and the new
// program, a temporary folder with a copy of a real executable standing in for the running
// one, a data folder for its archive, a balloon recorder and the lines gui.log gained.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "config/app_paths.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"
#include "update/update_check.hpp"
#include "update/update_status.hpp"

namespace tolvane {

class UpdateFixture : public ::testing::Test {
 protected:
  UpdateFixture() {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::copy_file("/bin/true", exe());
    old_bytes_ = read_file_text(exe());
    gui_log_start_ = read_file_text(app_paths().gui_log_path).size();
    env_vars_["TOLVANE_UPDATE_URL"] = upstream_.url() + "/version.json";
  }

  std::filesystem::path exe() const { return dir_ / "bin" / "tolvane"; }
  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path archive() const { return data() / "tolvane.old"; }
  std::filesystem::path sibling() const { return dir_ / "bin" / "tolvane.old"; }
  std::filesystem::path download() const { return dir_ / "bin" / "tolvane.exe.download"; }

  UpdateEnvironment environment() {
    UpdateEnvironment env;
    env.config_path = dir_ / "config.json";
    env.data_dir = data();
    env.own_executable = [path = exe()]() -> Result<std::filesystem::path> { return path; };
    env.env_var = [vars = env_vars_](std::string_view name) -> std::optional<std::string> {
      const auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.default_manifest_url = upstream_.url() + "/default.json";
    env.manifest_timeout = std::chrono::seconds(5);
    env.download_timeout = std::chrono::seconds(5);
    env.notify = [this](const UpdateBalloon& balloon) -> Result<void> {
      std::lock_guard lock(balloons_mutex_);
      balloons_.push_back(balloon);
      return {};
    };
    return env;
  }

  // Serves `body` as the new program on "/tolvane-new" and a manifest offering it.
  std::string offer(const std::string& body, const std::string& version = "0.1.12",
                    std::optional<std::string> sha256 = std::nullopt) {
    new_bytes_ = body;
    upstream_.on("/tolvane-new", [body](const RecordedRequest&) {
      return ScriptedResponse::text(200, "application/octet-stream", body);
    });
    const std::string digest = sha256.value_or(sha256_hex(body));
    serve_manifest("{\"version\":\"" + version + "\",\"url\":\"" + upstream_.url() +
                   "/tolvane-new\",\"sha256\":\"" + digest + "\",\"notes\":\"修复若干问题\"}");
    return digest;
  }
  void serve_manifest(const std::string& text, std::string path = "/version.json") {
    upstream_.on(std::move(path), [text](const RecordedRequest&) {
      return ScriptedResponse::text(200, "application/json", text);
    });
  }
  std::size_t requests_for(std::string_view path) const {
    std::size_t n = 0;
    for (const RecordedRequest& r : upstream_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  // gui.log lines written since the fixture began, time stamps taken off.
  std::vector<std::string> gui_lines() const {
    const std::string log = read_file_text(app_paths().gui_log_path).substr(gui_log_start_);
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < log.size()) {
      std::size_t end = log.find('\n', from);
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(from, end - from);
      // "YYYY-MM-DD HH:MM:SS " before each line of the desktop log.
      if (line.size() > 20 && line[4] == '-' && line[13] == ':' && line[19] == ' ') line.erase(0, 20);
      lines.push_back(std::move(line));
      from = end + 1;
    }
    return lines;
  }
  std::vector<UpdateBalloon> balloons() {
    std::lock_guard lock(balloons_mutex_);
    return balloons_;
  }

  TestUpstream upstream_;
  TempDir dir_{"tolvane-update"};
  std::map<std::string, std::string> env_vars_;
  UpdateStatusStore status_;
  std::string old_bytes_;
  std::string new_bytes_;

 private:
  std::size_t gui_log_start_ = 0;
  std::mutex balloons_mutex_;
  std::vector<UpdateBalloon> balloons_;
};

// A body of `size` bytes that differs from any executable.
inline std::string program_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

}  // namespace tolvane
