// The JSON agent files: Claude Code's settings.json, OpenCode's opencode.json and the generic
// file of any other agent that takes a base address, a key and a model.
#include "agents/agent_template.hpp"
#include "common/json_writer.hpp"
#include "common/unicode.hpp"
#include "pipeline/claude_alias.hpp"

namespace tolvane {
namespace {

struct JsonMessages {
  std::string_view parse_failed;  // "{}" is the reader's error
  std::string_view not_object;
};

std::string with_error(std::string_view pattern, std::string_view error) {
  std::string text(pattern);
  text.replace(text.find("{}"), 2, error);
  return text;
}

// A blank text is an empty object; anything else must parse to an object.
Result<Json> read_document(std::string_view text, const JsonMessages& messages) {
  if (is_blank(text)) return Json::object();
  auto parsed = parse_json(text);
  if (!parsed) return make_error(with_error(messages.parse_failed, parsed.error_message()));
  if (!parsed->is_object()) return make_error(std::string(messages.not_object));
  return std::move(*parsed);
}

std::string written(const Json& document) { return write_json_pretty(document) + "\n"; }

// The member `key` as an object, inserted empty when absent; nothing when it is something else.
Json* object_member(Json& document, const char* key) {
  auto it = document.find(key);
  if (it == document.end()) return &(document[key] = Json::object());
  return it->is_object() ? &*it : nullptr;
}

// The first model whose lower-cased name holds "haiku": Claude Code's fast model.
const std::string* first_haiku_model(const std::vector<std::string>& models) {
  for (const std::string& model : models) {
    if (to_lower_full(model).find("haiku") != std::string::npos) return &model;
  }
  return nullptr;
}

void set_claude_models(Json& env, const AgentTemplateInput& input) {
  if (input.models.empty()) {
    env["ANTHROPIC_MODEL"] = std::string(kGatewayProviderId);
    return;
  }
  std::string main_model(trim(input.chosen_model));
  if (main_model.empty()) main_model = input.models.front();
  const std::string main_alias = claude_alias_for(main_model);
  for (const char* key :
       {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL"}) {
    env[key] = main_alias;
  }
  const std::string* haiku = first_haiku_model(input.models);
  env["ANTHROPIC_DEFAULT_HAIKU_MODEL"] = haiku ? claude_alias_for(*haiku) : main_alias;
}

}  // namespace

Result<std::string> apply_claude_code_template(std::string_view current_text,
                                               const AgentTemplateInput& input) {
  auto document = read_document(current_text, {"settings.json 解析失败: {}（已保留原文件）",
                                               "settings.json 顶层不是对象（已保留原文件）"});
  if (!document) return document.error();
  Json* env = object_member(*document, "env");
  if (env == nullptr) return make_error("env 不是对象（已保留原文件）");
  (*env)["ANTHROPIC_BASE_URL"] = input.gateway_base_url;
  (*env)["ANTHROPIC_AUTH_TOKEN"] = input.placeholder_key;
  (*env)["ANTHROPIC_API_KEY"] = input.placeholder_key;
  set_claude_models(*env, input);
  (*env)["CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY"] = "1";
  env->erase("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC");
  return written(*document);
}

Result<std::string> apply_opencode_template(std::string_view current_text,
                                            const AgentTemplateInput& input) {
  auto document = read_document(current_text, {"opencode.json 解析失败: {}（已保留原文件）",
                                               "opencode.json 顶层不是对象（已保留原文件）"});
  if (!document) return document.error();
  Json* providers = object_member(*document, "provider");
  if (providers == nullptr) return make_error("provider 不是对象（已保留原文件）");
  const std::string id(kGatewayProviderId);
  // Replaced whole: an earlier entry's options (an API key among them) do not survive.
  (*providers)[id] = {
      {"npm", "@ai-sdk/openai-compatible"},
      {"options", {{"baseURL", input.openai_base_url}}},
      {"models", {{id, {{"name", std::string(kGatewayDisplayName)}}}}},
  };
  (*document)["model"] = id + "/" + id;
  return written(*document);
}

Result<std::string> apply_generic_template(std::string_view current_text,
                                           const AgentTemplateInput& input) {
  auto document = read_document(current_text, {"配置解析失败: {}（已保留原文件）",
                                               "配置顶层不是对象（已保留原文件）"});
  if (!document) return document.error();
  (*document)["base_url"] = input.openai_base_url;
  (*document)["api_key"] = input.placeholder_key;
  (*document)["model"] = std::string(kGatewayProviderId);
  return written(*document);
}

}  // namespace tolvane
