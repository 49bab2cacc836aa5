/*
 * Turns a list of model names into the JSON catalogue. The list function filters and numbers the
 * names and has one entry built for each name that remains. Entries differ only in name,
 * description and priority; prompt, limits and tool settings are shared. No file is touched: the
 * caller gets the document as a value.
 */
#include "agents/codex_catalog.hpp"

#include "common/unicode.hpp"

namespace tolvane {
namespace {

// Used for every entry, as both the normal and the maximum window; no figure is looked up per
// model.
constexpr std::uint64_t kContextWindow = 128000;

// The system prompt each catalogue entry carries; Codex sends it as the instructions.
constexpr std::string_view kBaseInstructions =
    "You are a coding agent running in the user's terminal, working on the repository in the "
    "current folder. Your job is to finish the user's task carefully and completely, then "
    "report briefly what you did.\n\n"
    "How to work:\n"
    "- Read before you change: look at the files, the build and the tests that the task "
    "touches, and follow the conventions you find there.\n"
    "- Make the smallest change that solves the task well. Do not rename, reformat or "
    "reorganise code that the task does not need.\n"
    "- Use the shell to inspect, build and test. Prefer fast, read-only commands while "
    "exploring; run the relevant tests after a change and fix what you broke.\n"
    "- Never run destructive commands (deleting data, rewriting history, force pushes) unless "
    "the user asked for exactly that.\n"
    "- Keep secrets out of output, logs and commits.\n"
    "- When something is ambiguous and a wrong guess would be costly, ask one short question; "
    "otherwise make a sensible choice and say which.\n"
    "- When you are done, summarise the change in a few lines: what changed, where, and how "
    "it was checked. Mention anything left undone and why.\n"
    "Be concise in messages; put the detail in the code.";

// Expects a name that is already trimmed and not empty. A blank choice therefore matches nothing,
// and no entry is described as the default.
Json catalog_entry(const std::string& name, std::string_view chosen, std::size_t position) {
  // ASCII case is ignored, so the choice " GPT-5 " marks "gpt-5". Entries that differ only in case
  // are both marked.
  const bool is_default = ascii_equals_ignore_case(name, trim(chosen));
  return {
      {"slug", name},
      {"display_name", name},
      {"description", is_default ? "Tolvane 默认模型" : "Tolvane 模型"},
      {"base_instructions", std::string(kBaseInstructions)},
      {"supported_reasoning_levels",
       Json::array({{{"effort", "low"}, {"description", "Fast"}},
                    {{"effort", "medium"}, {"description", "Balanced"}},
                    {{"effort", "high"}, {"description", "Deep"}}})},
      {"shell_type", "shell_command"},
      {"visibility", "list"},
      {"supported_in_api", true},
      {"priority", position},
      {"support_verbosity", true},
      {"truncation_policy", {{"mode", "tokens"}, {"limit", 10000}}},
      {"experimental_supported_tools", Json::array({"send_user_message_async", "clock"})},
      {"context_window", kContextWindow},
      {"max_context_window", kContextWindow},
  };
}

}  // namespace

Json codex_model_catalog(const std::vector<std::string>& models, std::string_view chosen_model) {
  // Starts as an array, so that an empty list yields {"models": []} and not null.
  Json entries = Json::array();
  for (std::size_t i = 0; i < models.size(); ++i) {
    const std::string name(trim(models[i]));
    if (name.empty()) continue;
    // The position counts skipped names too: "a", " ", "b" gives the priorities 1 and 3.
    entries.push_back(catalog_entry(name, chosen_model, i + 1));
  }
  return {{"models", std::move(entries)}};
}

}  // namespace tolvane
