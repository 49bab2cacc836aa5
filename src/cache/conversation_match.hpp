#pragma once
// Which stored conversation a request continues, how (the relation), and, when it starts a
// new one or rewrites history, why the earlier prefix was lost. Runs under the store lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/conversation_store.hpp"
#include "common/json_writer.hpp"

namespace tolvane {

enum class RelationKind { kNew = 0, kExact = 1, kPrefix = 2, kAppend = 3, kRewrite = 4 };

// "new", "exact", "prefix", "append", "rewrite".
std::string_view relation_name(RelationKind relation);

struct ConversationMatch {
  RelationKind relation = RelationKind::kNew;
  std::string id;             // empty for "new"
  std::uint64_t common = 0;   // common prefix length with the matched conversation
};

ConversationMatch match_conversation(const ConversationStore& store,
                                     const std::string& conversation_key,
                                     const std::vector<std::string>& message_keys,
                                     std::uint64_t min_prefix_msgs);

// First 16 hexadecimal digits of sha256_hex("{key}|{first key}|{counter}"); the counter is
// process-wide and shared by all layers.
std::string new_conversation_id(const std::string& conversation_key,
                                const std::string& first_message_key);

struct TurnCause {
  std::string cause;
  std::optional<Json> first_changed;
};

// The request as matching sees it.
struct TurnRequest {
  const std::vector<std::string>& message_keys;
  const Json::array_t& messages;
  const std::string& conversation_key;
};

// {"block":0,"idx":i,"kind":kind,"word":""}
Json simple_change(std::uint64_t index, std::string_view kind);

TurnCause explain_new_conversation(const ConversationStore& store, const TurnRequest& request,
                                   std::uint64_t min_prefix_msgs);
TurnCause explain_rewrite(const Conversation& matched, const TurnRequest& request,
                          std::uint64_t common);

// Copy of the message's "content", none when it is not an object or has no "content".
std::optional<Json> message_content(const Json& message);

}  // namespace tolvane
