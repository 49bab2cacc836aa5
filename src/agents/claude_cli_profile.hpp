#pragma once
// The Claude Code command line's profile ".claude.json": onboarding marked done and the
// gateway's placeholder key made the primary, approved key, so the first run asks nothing.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.hpp"
#include "common/result.hpp"

namespace tolvane {

// The last 20 characters (not bytes) of a text, or the whole text when it is shorter.
std::string key_tail_20(std::string_view key);

// Where the profile lives: "CLAUDE_CONFIG_DIR" (valid UTF-8, not blank; trimmed), else
// "USERPROFILE", else "HOME" (set and valid UTF-8, even empty), else the current folder;
// joined with ".claude.json". `env` maps variable names to values (absent: unset).
std::filesystem::path claude_cli_profile_path(
    const std::map<std::string, std::string, std::less<>>& env);
std::filesystem::path claude_cli_profile_path();

struct ClaudeProfileKeys {
  std::string placeholder_key;
  std::string second_placeholder_key;
};
ClaudeProfileKeys default_claude_profile_keys();

// The profile document with the login state set (pure). Fails with the Part's messages for a
// text that does not parse or is not an object; a blank text starts an empty object.
Result<Json> preset_claude_profile_document(std::string_view text, const std::string& path,
                                            const ClaudeProfileKeys& keys);

// Reads, updates and writes the profile at claude_cli_profile_path(); copies an existing
// profile once into "backup/.claude.json" of the data folder. The profile's path, or an error.
Result<std::string> preset_claude_cli_profile();
Result<std::string> preset_claude_cli_profile(const std::filesystem::path& profile,
                                              const std::filesystem::path& data_folder,
                                              const ClaudeProfileKeys& keys);

}  // namespace tolvane
