/*
 * Chooses scripts for a page by its URL and builds their source text. plan_page_scripts classifies
 * the page, then appends runs in a fixed order, sending each template that needs a value through
 * fill_placeholder. Nothing is executed or logged here; the log texts travel with the plan.
 */
#include "shell/page_scripts.hpp"

#include "common/json_writer.hpp"
#include "shell/page_script_texts.hpp"

namespace tolvane {

std::string fill_placeholder(std::string_view script, std::string_view placeholder,
                             std::string_view value) {
  // A JSON string is a valid JavaScript string literal: quotes and backslashes in the address
  // reach the script intact and can never end the literal.
  const std::string literal = write_json(Json(std::string(value)));
  std::string out;
  out.reserve(script.size() + literal.size());
  std::size_t from = 0;
  while (true) {
    const auto at = script.find(placeholder, from);
    // An empty placeholder would match at the same position forever, so it ends the loop and the
    // script comes out unchanged.
    if (at == std::string_view::npos || placeholder.empty()) break;
    out.append(script.substr(from, at - from));
    out += literal;
    // The search resumes behind the placeholder in the original text, so an inserted value is not
    // scanned again. "f(__VER__)" with the value 1.2 becomes f("1.2").
    from = at + placeholder.size();
  }
  out.append(script.substr(from));
  return out;
}

std::string_view page_script_name(PageScript script) {
  switch (script) {
    case PageScript::theme_sync: return "theme_sync";
    case PageScript::update_widget: return "update_widget";
    case PageScript::setup_guide: return "setup_guide";
    case PageScript::version_badge: return "version_badge";
  }
  return "?";
}

InjectionPlan plan_page_scripts(const PageScriptInputs& inputs, std::string_view url) {
  InjectionPlan plan;
  const PageKind kind = page_kind(inputs.addresses, url);
  if (kind == PageKind::other) return plan;
  const std::string& base = inputs.addresses.service_address;

  plan.runs.push_back({PageScript::theme_sync, std::string(k_theme_sync_js),
                       "[Theme] 注入主题同步脚本失败: ", std::nullopt});
  if (base.empty()) {
    plan.notes.emplace_back("[Update] 跳过注入：vesk 地址尚未就绪");
  } else {
    plan.runs.push_back({PageScript::update_widget,
                         fill_placeholder(k_update_widget_js, "__BASE__", base),
                         "[Update] 注入更新控件失败: ", "[Update] 右下角更新控件已注入"});
  }
  // The guide embeds the service address, so it needs a non-empty base as well as a local page.
  if (kind == PageKind::local && !base.empty() && url.find("setup=1") != std::string_view::npos) {
    std::string source = fill_placeholder(k_setup_guide_js, "__BASE__", base);
    // This fill works on the output of the one before, so both placeholders are replaced in the
    // same text.
    source = fill_placeholder(source, "__CLOUD__", inputs.cloud_console_url);
    plan.runs.push_back({PageScript::setup_guide, std::move(source), "[Setup] 注入引导脚本失败: ",
                         "[Setup] 引导脚本已注入"});
  }
  if (kind == PageKind::cloud) {
    plan.runs.push_back({PageScript::version_badge,
                         fill_placeholder(k_version_badge_js, "__VER__", inputs.version),
                         "[Version] 注入版本角标失败: ", std::nullopt});
  }
  return plan;
}

}  // namespace tolvane
