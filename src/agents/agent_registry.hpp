#pragma once
// The agent registry "agents.json" in the data folder: which coding agents the shell can point
// at the gateway, where each keeps its file and which writer rewrites it. Read anew on every
// use (the user may edit it at any time); written from the built-in template when missing.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.hpp"
#include "common/result.hpp"

namespace tolvane {

struct AgentDescriptor {
  std::string id;
  std::string name;
  std::vector<std::string> config_paths;  // "configPaths", most preferred first
  std::string format = "json";            // carried, never acted on
  std::string template_id = "generic";    // "template": selects the writer
  bool operator==(const AgentDescriptor&) const = default;
};

// The registry written when "agents.json" is missing (two-space JSON, descriptor keys in the
// order id, name, configPaths, format, template, a line feed at the end).
extern const std::string_view kBuiltinAgentRegistry;

// The data folder of the process paths joined with "agents.json". Creates nothing.
std::filesystem::path agent_registry_path();

// The descriptors of a parsed registry, in file order: an element without a non-empty text
// "id" is left out, every other member falls back to its default when missing or mistyped.
// Anything but an object with an "agents" array gives an empty list.
std::vector<AgentDescriptor> agent_descriptors_from(const Json& document);

// Reads the registry at agent_registry_path(). A missing file is written from the template
// (logged to gui.log); an unreadable or unparsable file leaves the file alone and the template
// serves. Fails only when the template itself does not parse.
Result<std::vector<AgentDescriptor>> load_agent_registry();
Result<std::vector<AgentDescriptor>> load_agent_registry(const std::filesystem::path& path,
                                                         std::string_view template_text);

// Trims white space; then "~" alone is the home folder and "~/x" or "~\x" is the home folder
// joined with "x". Anything else (the empty text included) is the text unchanged.
std::filesystem::path expand_home_path(std::string_view text);
std::filesystem::path expand_home_path(std::string_view text, const std::filesystem::path& home);

}  // namespace tolvane
