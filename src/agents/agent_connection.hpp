#pragma once
// Pointing one local coding agent at the gateway: find (or create) its file among the
// registry's candidates, copy it aside, rewrite it with the agent's writer, and for Codex
// write the model catalogue, for Claude Code preset the command line's profile.
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.hpp"

namespace tolvane {

// The result object: on success "ok" true, "status" ("connected" or "created"), "path",
// "backup" (null when created), "model" ("tolvane"), "models" (count), "details", "warnings";
// on failure "ok" false, "status", "code", "message" and for some codes "path" or "tried".
using ConnectResult = Json;

// Never fails: every failure is inside the result. Reads the registry and the configuration
// of the process paths afresh; runs on the caller's thread.
ConnectResult connect_agent(std::string_view agent_id, const std::optional<std::string>& manual_path,
                            std::string_view base_address);

}  // namespace tolvane
