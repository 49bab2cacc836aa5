#pragma once
// Sealing of stored history: a stored message is compressed once, with loss allowed, and that
// result is sent on every later turn. Idle sealing works on conversations nobody sent to for
// `seal_idle_s`; sealing on append works on reused messages that left the protected tail.
// Both run under the store lock held by shaping.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache_layer.hpp"
#include "compress/text_compress.hpp"

namespace tolvane {

struct SealBreakpoint {
  std::string reason = "seal";
  std::uint64_t message_index = 0;
  std::uint64_t saved_tokens_est = 0;   // characters saved by compressing that message
  std::uint64_t refill_tokens_est = 0;  // messages from the sealed one to the end
  bool operator==(const SealBreakpoint&) const = default;
};

// "system", "user", "tool" and "function".
bool is_compressible_role(const std::string& role);
// True for "tool" and "function".
bool is_tool_role(const std::string& role);

// Under policy "on_idle": seals the conversations idle for at least seal_idle_s at `now`
// when their saving reaches the threshold and pays back the refill; returns the breakpoints
// in order. Changes neither last_seen nor anything else of a conversation.
std::vector<SealBreakpoint> seal_idle_conversations(ConversationStore& store, MonoTime now,
                                                    const CacheLayer& layer);

struct AppendSeal {
  SealBreakpoint breakpoint;
  CompressionTotals outcome;
};

// For a reused, unsealed message i of an "append" turn before the protected tail under
// "immediate" or "on_exit_guard": seals `stored` (compressed when that saves at least the
// threshold, else as it is). Returns the breakpoint and outcome only when it compressed.
std::optional<AppendSeal> seal_on_append(Conversation& conversation, StoredMessage& stored,
                                         const Json& request_message, std::uint64_t index,
                                         std::uint64_t message_count,
                                         std::uint64_t compressible_count,
                                         const CacheLayer& layer);

}  // namespace tolvane
