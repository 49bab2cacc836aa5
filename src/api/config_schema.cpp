/*
 * Assembles a JSON description of the configuration, one entry per root section. Keys come from
 * the field table and compression levels from the compressor, so they follow changes there,
 * whereas the restart keys and the other allowed values are written out here and must be kept in
 * step by hand.
 */
#include "api/config_schema.hpp"

#include "api/config_fields.hpp"
#include "compress/compressor.hpp"

namespace tolvane {
namespace {

// Names are relative to the section and dotted below it: "llm.port" under compression means
// compression.llm.port.
Json restart_keys_of(const std::string& section) {
  if (section == "server") return Json::array({"host", "port"});
  if (section == "compression") return Json::array({"llm.server_bin", "llm.port"});
  return Json::array();
}

// Only the documented values; the checks of a change accept a few more.
std::optional<Json> enums_of(const std::string& section) {
  if (section == "cache") {
    // For seal_policy, check_cache also accepts "never", "none" and the empty text, which are not
    // listed here.
    return Json{{"mode", {"max_hit", "balanced", "off"}},
                {"seal_policy", {"on_idle", "on_exit_guard", "immediate", "off"}},
                {"anthropic.ttl", {"auto", "5m", "1h", "off"}},
                {"volatile.mode", {"strip", "tail", "off", "none"}}};
  }
  if (section == "compression") {
    return Json{{"level", list_compression_level_ids()},
                {"llm.source", {"local", "api"}},
                {"llm.intensity", {"conservative", "balanced", "aggressive"}},
                {"llm.code_mode", {"protect", "structural", "scored"}},
                {"llm.tool_args_mode", {"off", "digest", "scored"}}};
  }
  if (section == "models") return Json{{"overrides[].cache_mode", {"max_hit", "balanced", "off"}}};
  if (section == "stream") return Json{{"mode", {"both", "on", "off", "non_stream_only"}}};
  if (section == "providers") return Json{{"list[].protocol", {"openai", "anthropic", "auto"}}};
  return std::nullopt;
}

}  // namespace

Json build_config_schema() {
  Json sections = Json::object();
  for (const auto& name : root_config_sections()) {
    Json section{{"type", "object"}};
    const auto* keys = known_fields_for_path(name);
    // user_id is a root section without a row in the field table, so the pointer is null and its
    // keys become an empty array.
    section["keys"] = keys ? Json(*keys) : Json::array();
    section["restart_keys"] = restart_keys_of(name);
    // A section without enumerated settings gets no "enums" member, while restart_keys is present
    // even when empty.
    if (auto enums = enums_of(name)) section["enums"] = std::move(*enums);
    sections[name] = std::move(section);
  }
  Json schema{{"version", 1}, {"sections", std::move(sections)}};
  schema["notes"] = Json{
      {"patch", "只合并给出的键；未知键忽略并在 ignored 里回报"},
      {"put", "整段替换，未知键直接 400；缺省键回落默认值"},
      {"dry_run", "PATCH/PUT 带 ?dry_run=true 或 body.dry_run 即只校验不落盘"},
      {"secrets", "GET 默认掩码；?secrets=plain 给明文；?secrets=omit 不返回密钥"},
      {"revision", "每次成功写入 +1；GET /api/config/version 可低成本轮询"}};
  return schema;
}

}  // namespace tolvane
