#pragma once
// Claude-style names for configured models, shown to Anthropic-protocol clients: names that
// already look like Claude keep their name, every other gets a stable "claude-vq-" alias.
#include <string>
#include <string_view>

namespace tolvane {

// Whether the name names another vendor's model (a fragment of a known family name).
bool is_foreign_vendor_model(std::string_view name);

// Whether the text holds "phi" (any ASCII case) directly followed by an ASCII digit.
bool contains_phi_version(std::string_view text);

// "claude-vq-" + ten hexadecimal digits from the FNV-1a hash of the trimmed name.
std::string hashed_claude_alias(std::string_view name);

// The name shown to Anthropic clients: the trimmed name itself when it already reads as a
// Claude model, else its hashed alias.
std::string claude_alias_for(std::string_view name);

}  // namespace tolvane
