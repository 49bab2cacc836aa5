#pragma once
// The one-shot "--connect" command: points one coding agent at the gateway, prints the result
// as two-space JSON and ends with 0 (connected), 1 (not connected) or 2 (usage error).
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.hpp"

namespace tolvane {

inline constexpr std::string_view kConnectUsage =
    "用法: Tolvane.exe --connect <agent-id> [--base URL] [--manual 路径] [--out 文件]\n";
inline constexpr std::string_view kDefaultConnectBase = "http://127.0.0.1:8787";

struct ConnectOptions {
  std::string agent_id;
  std::string base = std::string(kDefaultConnectBase);
  std::optional<std::string> manual;
  std::optional<std::string> out;
  bool operator==(const ConnectOptions&) const = default;
};

enum class ConnectRequest { absent, usage_error, run };

struct ParsedConnect {
  ConnectRequest request = ConnectRequest::absent;
  ConnectOptions options;
};

// `args` with the program's path first. Each option counts at its first occurrence only,
// before or after "--connect"; its value is the next argument unless that is missing or
// begins with "--" (then the option counts as absent, and for "--connect" it is a usage error).
ParsedConnect parse_connect_command(const std::vector<std::string>& args);

// 0 exactly when the result is an object whose "ok" is the JSON value true; else 1.
int connect_exit_code(const Json& result);

// Runs the connection and reports it (standard output or the "--out" file); the exit code.
int run_connect_command(const ConnectOptions& options);

}  // namespace tolvane
