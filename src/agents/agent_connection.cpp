/*
 * Carries out a connection as one sequence whose every exit is a JSON object. The registry entry
 * supplies the candidate files and the template id, the configuration supplies the models, and
 * both meet in the AgentTemplateInput from which the template produces the new text. An existing
 * file is backed up before it is touched; a missing one is created and then takes the same read
 * and rewrite path. Trouble with the agent's own file ends the connection at once, while trouble
 * with the catalogue or the command-line profile is only gathered in Progress and reported beside
 * the success.
 */
#include "agents/agent_connection.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "agents/agent_files.hpp"
#include "agents/agent_registry.hpp"
#include "agents/agent_template.hpp"
#include "agents/atomic_write.hpp"
#include "agents/claude_cli_profile.hpp"
#include "agents/codex_catalog.hpp"
#include "agents/model_choice.hpp"
#include "common/unicode.hpp"
#include "config/app_paths.hpp"
#include "config/config_load.hpp"
#include "pipeline/routing.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCodexAuthMessage =
    "鉴权已写入 config.toml（http_headers.Authorization），无需环境变量";

// Every inner list is a pair that starts with a text, which is what makes the JSON library build
// an object here and not an array.
ConnectResult failure(std::string_view status, std::string_view code, std::string message) {
  return {{"ok", false}, {"status", status}, {"code", code}, {"message", std::move(message)}};
}

// The member names the key that carries the path: "tried" for a file that could not be created,
// "path" for one that was already settled on.
ConnectResult failure_at(std::string_view status, std::string_view code, std::string message,
                         const char* member, const fs::path& path) {
  ConnectResult result = failure(status, code, std::move(message));
  result[member] = path.string();
  return result;
}

// Lets "/v1" be appended with exactly one slash: "base//" becomes "base" and then "base/v1". Text
// made only of slashes becomes empty.
std::string without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// What a connection gathers on its way to a success object.
struct Progress {
  // Starts as an empty array because a default Json is null, and the result should hold a list
  // even when nothing was recorded.
  Json details = Json::array();
  Json warnings = Json::array();
};

// Writes Codex's model catalogue into the data folder; the path on success.
std::optional<std::string> write_codex_catalog(const AgentTemplateInput& input, Progress& progress) {
  // No result means that the template gets no catalogue path; the connection itself goes on.
  if (input.models.empty()) {
    progress.warnings.push_back("Tolvane 还没有可用模型，已跳过模型目录生成");
    return std::nullopt;
  }
  const fs::path folder = app_paths().data_dir;
  const fs::path path = folder / "codex-models.json";
  std::string error;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    error = "创建目录失败: " + ec.message();
  } else if (auto written = write_file_atomically(
                 path, write_json(codex_model_catalog(input.models, input.chosen_model)));
             !written) {
    error = written.error_message();
  }
  // Both the folder and the write report through the same text, so either failure leaves one
  // warning and one failed step, never a path to a catalogue that was not written.
  if (!error.empty()) {
    progress.warnings.push_back("Codex 模型目录写入失败，config.toml 未指向模型目录: " + error);
    progress.details.push_back({{"step", "codex_catalog"}, {"ok", false}, {"message", error}});
    return std::nullopt;
  }
  progress.details.push_back({{"step", "codex_catalog"},
                              {"ok", true},
                              {"path", path.string()},
                              {"models", input.models.size()}});
  return path.string();
}

// A path given by hand replaces the registry's list instead of joining it, so no other file is
// tried. A blank one counts as not given. The list is empty only when the registry names no path
// either.
std::vector<fs::path> candidate_paths(const AgentDescriptor& agent,
                                      const std::optional<std::string>& manual_path) {
  std::vector<fs::path> candidates;
  if (manual_path && !is_blank(*manual_path)) {
    candidates.push_back(expand_home_path(trim(*manual_path)));
    return candidates;
  }
  for (const std::string& path : agent.config_paths) candidates.push_back(expand_home_path(path));
  return candidates;
}

// Creates the first candidate with the writer's output for an empty file.
std::optional<ConnectResult> create_agent_file(const AgentDescriptor& agent, const fs::path& path,
                                               const AgentTemplateInput& input) {
  auto fail = [&](const std::string& inner) {
    return failure_at("manual_required", "create_failed", "自动创建失败: " + inner, "tried", path);
  };
  // Produced before anything is created, so a template that fails leaves neither a folder nor a
  // file behind.
  auto text = apply_agent_template(agent.template_id, "", input);
  if (!text) return fail(text.error_message());
  std::error_code ec;
  // A bare file name has no parent, and there is then no folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建目录失败: " + ec.message());
  if (auto written = write_plain_file(path, *text); !written) return fail(written.error_message());
  return std::nullopt;
}

// Runs after the agent's file has been written, so a failure here becomes a warning and undoes
// nothing. Other template ids add no steps.
void run_template_steps(const AgentDescriptor& agent, Progress& progress) {
  if (agent.template_id == "claude-code") {
    if (auto profile = preset_claude_cli_profile()) {
      progress.details.push_back({{"step", "claude_cli_profile"}, {"ok", true}, {"path", *profile}});
    } else {
      progress.warnings.push_back("Claude Code 登录态预置失败: " + profile.error_message());
    }
    // The Claude desktop application has no Linux build; nothing here reads its policy.
    progress.details.push_back(
        {{"step", "claude_app_policy"},
         {"ok", true},
         {"skipped", true},
         {"message", "已跳过：Claude 桌面 App 没有 Linux 版本，Tolvane 不配置该应用的受管策略"}});
  } else if (agent.template_id == "codex") {
    progress.details.push_back(
        {{"step", "codex_auth"}, {"ok", true}, {"message", std::string(kCodexAuthMessage)}});
  }
}

}  // namespace

ConnectResult connect_agent(std::string_view agent_id, const std::optional<std::string>& manual_path,
                            std::string_view base_address) {
  AgentTemplateInput input;
  input.gateway_base_url = without_trailing_slashes(base_address);
  input.openai_base_url = input.gateway_base_url + "/v1";

  auto registry = load_agent_registry();
  if (!registry) return failure("failed", "registry_error", registry.error_message());
  // Points into the registry's vector, which must therefore stay alive and unchanged until the
  // result is built.
  const AgentDescriptor* agent = nullptr;
  for (const AgentDescriptor& descriptor : *registry) {
    if (descriptor.id == agent_id) {
      agent = &descriptor;
      break;
    }
  }
  if (agent == nullptr) {
    return failure("failed", "unknown_agent", "agents.json 中没有 agent: " + std::string(agent_id));
  }
  const std::vector<fs::path> candidates = candidate_paths(*agent, manual_path);
  if (candidates.empty()) {
    return failure("manual_required", "no_candidates", "该 agent 未配置 configPaths，请手动填写路径");
  }

  {
    const Config config = load_config(app_paths().config_path.string());
    input.models = agent_model_list(config);
    // The choice is made from the list just filled, so the order of these two lines matters.
    input.chosen_model = choose_agent_model(input.models, config.models.default_model);
  }
  Progress progress;
  // Has to precede every use of the template, which receives the catalogue's path through the
  // input. The catalogue stays on disk even if a later step fails.
  if (agent->template_id == "codex") input.catalog_path = write_codex_catalog(input, progress);

  // The first candidate that exists; else the first one is created.
  const fs::path* found = nullptr;
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    // With an error code, a path that cannot be examined counts as absent and the next candidate
    // is tried.
    if (fs::exists(candidate, ec)) {
      found = &candidate;
      break;
    }
  }
  // front() is valid because an empty list has already returned above.
  const fs::path& path = found ? *found : candidates.front();
  Json backup = nullptr;
  if (found) {
    // Without a copy the connection stops here, with the agent's file still unchanged.
    auto copy = back_up_agent_file(path);
    if (!copy) return failure_at("failed", "backup_failed", copy.error_message(), "path", path);
    backup = copy->string();
  } else if (auto failed = create_agent_file(*agent, path, input)) {
    return *failed;
  }

  // A file that exists but does not read as text is never rewritten: its content would be lost.
  const FileText current = read_text_file(path);
  if (current.status == FileTextStatus::unreadable) {
    return failure_at("failed", "apply_failed",
                      "读取配置文件失败: " + path.string() + ": " + current.error + "（已保留原文件）",
                      "path", path);
  }
  // A file created a moment ago passes through the template a second time, so a template must
  // accept its own output. A file that vanished since the check reads as empty text.
  auto text = apply_agent_template(agent->template_id, current.text, input);
  if (!text) return failure_at("failed", "apply_failed", text.error_message(), "path", path);
  if (auto written = write_file_atomically(path, *text); !written) {
    return failure_at("failed", "write_failed", written.error_message(), "path", path);
  }
  run_template_steps(*agent, progress);

  // "model" carries the gateway's provider id whichever model was chosen; "backup" is still null
  // when the file was created.
  return {{"ok", true},
          {"status", found ? "connected" : "created"},
          {"path", path.string()},
          {"backup", std::move(backup)},
          {"model", std::string(kGatewayProviderId)},
          {"models", input.models.size()},
          {"details", std::move(progress.details)},
          {"warnings", std::move(progress.warnings)}};
}

}  // namespace tolvane
