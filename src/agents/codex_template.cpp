// Codex's config.toml: the gateway as the provider "tolvane" (Responses API, the placeholder
// key as a header so no environment variable is needed) and as the selected provider.
#include <algorithm>
#include <sstream>

#include "agents/agent_template.hpp"
#include "agents/toml_writer.hpp"
#include "common/unicode.hpp"

namespace tolvane {
namespace {

std::string parse_error_text(const toml::parse_error& error) {
  std::ostringstream text;
  text << error.description() << " (line " << error.source().begin.line << ", column "
       << error.source().begin.column << ")";
  return text.str();
}

Result<toml::table> read_toml(std::string_view text) {
  if (is_blank(text)) return toml::table{};
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return make_error("config.toml 解析失败: " + parse_error_text(error) +
                      "（已保留原文件，未做修改）");
  }
}

toml::table gateway_provider(const AgentTemplateInput& input) {
  return toml::table{
      {"name", std::string(kGatewayDisplayName)},
      {"base_url", input.openai_base_url},
      {"http_headers", toml::table{{"Authorization", "Bearer " + input.placeholder_key}}},
      {"wire_api", "responses"},
  };
}

}  // namespace

Result<std::string> apply_codex_template(std::string_view current_text,
                                         const AgentTemplateInput& input) {
  // A TOML document is always a table at the top, so the reader's failure is the only shape
  // error at this level.
  auto root = read_toml(current_text);
  if (!root) return root.error();
  const std::string provider_id(kGatewayProviderId);

  toml::node* providers = root->get("model_providers");
  if (providers == nullptr) {
    providers = &root->insert_or_assign("model_providers", toml::table{}).first->second;
  }
  toml::table* provider_table = providers->as_table();  // an inline table is a table too
  if (provider_table == nullptr) return make_error("model_providers 不是表（已保留原文件）");
  provider_table->insert_or_assign(provider_id, gateway_provider(input));

  std::string model(trim(input.chosen_model));
  if (model.empty()) model = provider_id;
  root->insert_or_assign("model", model);
  root->insert_or_assign("model_provider", provider_id);
  if (input.catalog_path) {
    std::string catalog = *input.catalog_path;
    std::replace(catalog.begin(), catalog.end(), '\\', '/');
    root->insert_or_assign("model_catalog_json", catalog);
  }

  auto text = write_toml(*root);
  if (!text) return make_error("TOML 序列化失败: " + text.error_message());
  return std::move(*text);
}

}  // namespace tolvane
