/*
 * Prepares the command line's login state in three steps: find the profile's path from the
 * environment, turn its text into an updated document, and write that document back. The document
 * step touches no file and runs before anything on disk changes, so a text it rejects leaves
 * profile and backup folder alone. The overloads without arguments supply the process environment,
 * the data folder and the default keys; the others take them as parameters.
 */
#include "agents/claude_cli_profile.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "agents/agent_files.hpp"
#include "agents/agent_template.hpp"
#include "agents/atomic_write.hpp"
#include "common/unicode.hpp"
#include "config/app_paths.hpp"


namespace tolvane {

namespace fs = std::filesystem;

// The approved and rejected lists are matched on these tails. Both default keys are shorter than
// 20 characters ("quillet" has 7), so they are stored whole.
std::string key_tail_20(std::string_view key) { return std::string(last_chars(key, 20)); }

fs::path claude_cli_profile_path(const std::map<std::string, std::string, std::less<>>& env) {
  // A value that is not valid UTF-8 counts as unset, so the search moves on to the next variable.
  auto valid = [&](std::string_view name) -> const std::string* {
    auto it = env.find(name);
    return it != env.end() && valid_utf8(it->second) ? &it->second : nullptr;
  };
  // Only this variable is trimmed, and a blank value is passed over.
  if (const std::string* dir = valid("CLAUDE_CONFIG_DIR"); dir && !is_blank(*dir)) {
    return fs::path(std::string(trim(*dir))) / ".claude.json";
  }
  // A variable that is set but empty still counts (the profile then lands in the current
  // folder), as the command line itself resolves it.
  for (std::string_view name : {"USERPROFILE", "HOME"}) {
    if (const std::string* dir = valid(name)) return fs::path(*dir) / ".claude.json";
  }
  return ".claude.json";
}

fs::path claude_cli_profile_path() {
  std::map<std::string, std::string, std::less<>> env;
  // An unset variable stays out of the map while an empty one goes in, because the lookup treats
  // the two differently.
  for (const char* name : {"CLAUDE_CONFIG_DIR", "USERPROFILE", "HOME"}) {
    if (const char* value = std::getenv(name)) env.emplace(name, value);
  }
  return claude_cli_profile_path(env);
}

ClaudeProfileKeys default_claude_profile_keys() {
  return {std::string(kDefaultPlaceholderKey), std::string(kDefaultSecondPlaceholderKey)};
}

namespace {

// Indexing inserts null for an absent key, so one test covers both a missing member and one of the
// wrong type. A value that is not an array is dropped.
Json& array_member(Json& object, const char* key) {
  Json& member = object[key];
  if (!member.is_array()) member = Json::array();
  return member;
}

}  // namespace

Result<Json> preset_claude_profile_document(std::string_view text, const std::string& path,
                                            const ClaudeProfileKeys& keys) {
  Json document = Json::object();
  if (!is_blank(text)) {
    auto parsed = parse_json(text);
    if (!parsed) {
      return make_error(path + " 解析失败: " + parsed.error_message() + "（已保留原文件）");
    }
    if (!parsed->is_object()) return make_error("claude.json 顶层不是对象（已保留原文件）");
    document = std::move(*parsed);
  }
  document["hasCompletedOnboarding"] = true;
  document["primaryApiKey"] = keys.placeholder_key;
  Json& responses = document["customApiKeyResponses"];
  if (!responses.is_object()) responses = Json::object();
  const std::string tails[] = {key_tail_20(keys.placeholder_key),
                               key_tail_20(keys.second_placeholder_key)};
  // One member at a time: adding a member to an object may move the ones already there.
  Json& approved = array_member(responses, "approved");
  // Searching before adding keeps repeated runs from growing the list.
  for (const std::string& tail : tails) {
    if (std::find(approved.begin(), approved.end(), Json(tail)) == approved.end()) {
      approved.push_back(tail);
    }
  }
  Json& rejected = array_member(responses, "rejected");
  // Rebuilds the list once per tail without the matching elements, duplicates included. The type
  // test comes first because taking a string reference from another type throws; elements that are
  // not strings are kept.
  for (const std::string& tail : tails) {
    Json kept = Json::array();
    for (Json& element : rejected) {
      if (!(element.is_string() && element.get_ref<const std::string&>() == tail)) {
        kept.push_back(std::move(element));
      }
    }
    rejected = std::move(kept);
  }
  return document;
}

Result<std::string> preset_claude_cli_profile(const fs::path& profile, const fs::path& data_folder,
                                              const ClaudeProfileKeys& keys) {
  const FileText file = read_text_file(profile);
  // Going on without the text would replace the user's profile with one holding little but the
  // gateway's settings.
  if (file.status == FileTextStatus::unreadable) {
    return make_error("读取 " + profile.string() + " 失败: " + file.error + "（已保留原文件）");
  }
  auto document = preset_claude_profile_document(file.text, profile.string(), keys);
  if (!document) return document.error();

  std::error_code ec;
  if (file.status == FileTextStatus::ok) {
    // The profile as the user had it, kept once; a failure here never stops the update.
    const fs::path copy = data_folder / "backup" / ".claude.json";
    // After the first update the profile already holds the gateway's key, so a second copy would
    // overwrite the user's original.
    if (!fs::exists(copy, ec)) {
      fs::create_directories(copy.parent_path(), ec);
      fs::copy_file(profile, copy, fs::copy_options::none, ec);
    }
  }
  const std::string text = write_json_pretty(*document) + "\n";
  // A bare ".claude.json" has no parent folder to create. The call below sets ec afresh, so an
  // error left by the backup does not count here.
  if (profile.has_parent_path()) {
    fs::create_directories(profile.parent_path(), ec);
    if (ec) return make_error("创建目录失败: " + ec.message());
  }
  if (auto written = write_file_atomically(profile, text); !written) return written.error();
  return profile.string();
}

Result<std::string> preset_claude_cli_profile() {
  return preset_claude_cli_profile(claude_cli_profile_path(), app_paths().data_dir,
                                   default_claude_profile_keys());
}

}  // namespace tolvane
