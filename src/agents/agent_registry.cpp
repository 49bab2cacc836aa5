/*
 * Turns the editable agent list into descriptors, reading the file on each load and caching
 * nothing. The built-in text stands in whenever the file gives no parsable JSON, and the parsed
 * document then goes through agent_descriptors_from, which drops unusable entries instead of
 * failing. Writing the template to disk is a side effect whose outcome reaches only the log, so a
 * read-only data folder does not stop a load.
 */
#include "agents/agent_registry.hpp"

#include <system_error>

#include "agents/agent_files.hpp"
#include "common/unicode.hpp"
#include "config/app_paths.hpp"
#include "config/service_log.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// Serves both as the new file's content and as the fallback, so it has to remain valid JSON. The
// order of configPaths matters: connect_agent takes the first file that exists and creates the
// first one listed when none does.
const std::string_view kBuiltinAgentRegistry = R"({
  "agents": [
    {
      "id": "codex",
      "name": "Codex",
      "configPaths": ["~/.codex/config.toml"],
      "format": "toml",
      "template": "codex"
    },
    {
      "id": "claude-code",
      "name": "Claude Code",
      "configPaths": ["~/.claude/settings.json"],
      "format": "json",
      "template": "claude-code"
    },
    {
      "id": "workbuddy",
      "name": "WorkBuddy",
      "configPaths": ["~/.workbuddy/config.json", "~/.workbuddy/settings.json"],
      "format": "json",
      "template": "generic"
    },
    {
      "id": "opencode",
      "name": "OpenCode",
      "configPaths": ["~/.config/opencode/opencode.json", "~/.opencode.json"],
      "format": "json",
      "template": "opencode"
    },
    {
      "id": "deepseek-harness",
      "name": "DeepSeek Harness",
      "configPaths": ["~/.deepseek-harness/config.json", "~/.deepseek/config.json"],
      "format": "json",
      "template": "generic"
    }
  ]
}
)";

fs::path agent_registry_path() { return app_paths().data_dir / "agents.json"; }

namespace {

// A member of another type, such as a number, is treated like a missing one; an empty text counts
// as present and is kept.
std::string text_member(const Json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

AgentDescriptor descriptor_from(const Json& entry, std::string id) {
  AgentDescriptor descriptor;
  // The name falls back to the id, so it must be read before the id is moved away on the next
  // line.
  descriptor.name = text_member(entry, "name", id);
  descriptor.id = std::move(id);
  // Elements that are not text are skipped. Without any usable path the list stays empty, and
  // connect_agent then needs a path given by hand.
  if (auto paths = entry.find("configPaths"); paths != entry.end() && paths->is_array()) {
    for (const Json& path : *paths) {
      if (path.is_string()) descriptor.config_paths.push_back(path.get<std::string>());
    }
  }
  descriptor.format = text_member(entry, "format", "json");
  descriptor.template_id = text_member(entry, "template", "generic");
  return descriptor;
}

// Writes the template where the registry is missing; the outcome goes to gui.log.
void write_registry_template(const fs::path& path, std::string_view template_text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // a failure shows in the write below
  if (auto written = write_plain_file(path, template_text); written) {
    append_gui_log_line("已生成 Agent 注册表模板: " + path.string());
  } else {
    append_gui_log_line("Agent 注册表落盘失败（继续用内嵌模板）: " + path.string() + ": " +
                        written.error_message());
  }
}

}  // namespace

std::vector<AgentDescriptor> agent_descriptors_from(const Json& document) {
  std::vector<AgentDescriptor> descriptors;
  if (!document.is_object()) return descriptors;
  auto agents = document.find("agents");
  if (agents == document.end() || !agents->is_array()) return descriptors;
  for (const Json& entry : *agents) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    // The type is tested first because get_ref throws on anything but a text. Repeated ids are all
    // kept; connect_agent uses the first.
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    descriptors.push_back(descriptor_from(entry, id->get<std::string>()));
  }
  return descriptors;
}

Result<std::vector<AgentDescriptor>> load_agent_registry(const fs::path& path,
                                                         std::string_view template_text) {
  // Starts as the template and is replaced only by a file that was read successfully, so a missing
  // and an unreadable file both end up parsing the template.
  std::string text(template_text);
  const FileText file = read_text_file(path);
  if (file.status == FileTextStatus::missing) {
    write_registry_template(path, template_text);
  } else if (file.status == FileTextStatus::ok) {
    text = file.text;
  }
  // An unreadable file is left as it is; the template serves this call. The text is parsed as
  // it is: a leading byte-order mark is an error, not skipped.
  Result<Json> parsed = text.starts_with("\xEF\xBB\xBF")
                            ? Result<Json>(make_error("syntax error at byte 1: unexpected byte-order mark"))
                            : parse_json(text);
  if (!parsed) {
    append_gui_log_line("agents.json 解析失败，回落内嵌模板: " + parsed.error_message());
    // If the text that failed was the template itself, this parse fails too and the message
    // carries the error twice.
    auto fallback = parse_json(template_text);
    if (!fallback) {
      return make_error("agents.json 解析失败: " + parsed.error_message() + "（内嵌模板也失败: " +
                        fallback.error_message() + "）");
    }
    return agent_descriptors_from(*fallback);
  }
  // The fallback covers only text that does not parse: a file holding just "[]" is valid JSON and
  // gives an empty list, not the built-in agents.
  return agent_descriptors_from(*parsed);
}

Result<std::vector<AgentDescriptor>> load_agent_registry() {
  return load_agent_registry(agent_registry_path(), kBuiltinAgentRegistry);
}

fs::path expand_home_path(std::string_view text) { return expand_home_path(text, home_dir()); }

fs::path expand_home_path(std::string_view text, const fs::path& home) {
  const std::string_view trimmed = trim(text);
  if (trimmed == "~") return home;
  // Both characters are dropped because joining a path that begins with a slash would discard the
  // home folder: "~/.codex/config.toml" is joined as ".codex/config.toml". A form such as
  // "~name/x" is not expanded.
  if (trimmed.starts_with("~/") || trimmed.starts_with("~\\")) return home / trimmed.substr(2);
  return fs::path(std::string(trimmed));
}

}  // namespace tolvane
