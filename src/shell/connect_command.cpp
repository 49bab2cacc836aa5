/*
 * Turns the program's arguments into a request, runs it through connect_agent and reports the JSON
 * result. The parsed options are what run_connect_command takes, and a usage error is only
 * returned as a state, with nothing printed here. The exit code rests on the result alone, so a
 * result file that can't be written leaves it unchanged.
 */
#include "shell/connect_command.hpp"

#include <cstdio>

#include "agents/agent_connection.hpp"
#include "agents/agent_files.hpp"
#include "config/log_writer.hpp"
#include "config/service_log.hpp"

namespace tolvane {
namespace {

// Only "--connect" needs no_value told apart from absent; value_of treats both as nothing.
enum class OptionState { absent, no_value, value };

struct OptionValue {
  OptionState state = OptionState::absent;
  std::string value;
};

// The first occurrence of `name` decides, whether or not it has a value.
OptionValue option_value(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != name) continue;
    // With "--connect --out r.json" the next argument is an option, so "--connect" has no value.
    // As values never begin with "--", an option's value can't be mistaken for another option's
    // name.
    if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      return {OptionState::value, args[i + 1]};
    }
    return {OptionState::no_value, {}};
  }
  return {};
}

std::optional<std::string> value_of(const std::vector<std::string>& args, std::string_view name) {
  OptionValue option = option_value(args, name);
  if (option.state != OptionState::value) return std::nullopt;
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(option.value);
}

}  // namespace

ParsedConnect parse_connect_command(const std::vector<std::string>& args) {
  ParsedConnect parsed;
  const OptionValue connect = option_value(args, "--connect");
  if (connect.state == OptionState::absent) return parsed;
  if (connect.state == OptionState::no_value) {
    parsed.request = ConnectRequest::usage_error;
    return parsed;
  }
  parsed.request = ConnectRequest::run;
  parsed.options.agent_id = connect.value;
  // Assigned only when given, so that the default address stays otherwise.
  if (auto base = value_of(args, "--base")) parsed.options.base = std::move(*base);
  parsed.options.manual = value_of(args, "--manual");
  parsed.options.out = value_of(args, "--out");
  return parsed;
}

int connect_exit_code(const Json& result) {
  if (!result.is_object()) return 1;
  auto ok = result.find("ok");
  // The type is checked before the value is read, so an "ok" of 1 or "true" gives exit code 1.
  return ok != result.end() && ok->is_boolean() && ok->get<bool>() ? 0 : 1;
}

int run_connect_command(const ConnectOptions& options) {
  const ConnectResult result = connect_agent(options.agent_id, options.manual, options.base);
  const std::string text = write_json_pretty(result);
  if (options.out) {
    if (auto written = write_plain_file(*options.out, text); !written) {
      (void)flush_service_log();  // the log lines of the run come first on standard error
      std::fprintf(stderr, "写结果文件失败: %s\n", written.error_message().c_str());
    }
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return connect_exit_code(result);
}

}  // namespace tolvane
