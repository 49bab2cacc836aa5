#pragma once
// The conversations behind successive model requests of one cache layer: for every message of
// a conversation's last request, its key and the content actually sent upstream, so the next
// turn can send the same bytes again. Every operation here expects the caller to hold the
// layer's store_mutex.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/cache_clock.hpp"
#include "common/compact_json.hpp"
#include "common/json_writer.hpp"
#include "compress/text_compress.hpp"

namespace tolvane {

// Contents are kept as compact text: a long conversation of small blocks would take many
// times its size as parsed trees.
struct StoredMessage {
  std::string key;      // message_key
  std::string role;     // message_role
  CompactJson content;  // as last sent upstream (after compression and write-back)
  // Written together with content when sealed, as a copy sharing its text.
  std::optional<CompactJson> sealed_content;
  std::optional<CompactJson> tool_calls;  // only after a write-back changed them
  bool sealed = false;                    // only ever goes from false to true
};

struct Conversation {
  std::string id;   // 16 lower-case hexadecimal digits
  std::string key;  // "{namespace}|{model}|{tools}|{system}|{first message key}"
  std::vector<std::string> message_keys;
  std::vector<StoredMessage> messages;
  std::string ttl;    // "1h" when the layer's Anthropic ttl is "auto", else ""
  std::string cause;  // cause id of the last turn
  MonoTime created_at{};
  MonoTime last_seen{};
  std::optional<Json> first_changed;
  DedupTables dedup;  // kept across turns so repeats fold the same way on every turn
  std::uint64_t gap_s = 0;
  double prefix_share_pct = 0.0;
  // What the conversation takes in memory (conversation_bytes), as of its last store or change.
  std::uint64_t bytes = 0;
};

// A store's memory budget: beyond it the least recently used conversations go, the newest
// always stays.
inline constexpr std::uint64_t kConversationStoreBudget = 32ull << 20;

struct ConversationStore {
  std::deque<std::string> lru;   // least recently used first
  // {"messages","model","reason","t"} ("budget" and "bytes" too for reason "memory"), oldest
  // first, at most 32.
  std::deque<Json> recent_drops;
  std::unordered_map<std::string, Conversation> conversations;
  std::unordered_map<std::string, std::vector<std::string>> index;  // key -> ids, in order added
  std::uint64_t byte_budget = kConversationStoreBudget;
};

inline constexpr std::size_t kMaxRecentDrops = 32;

// The bytes a conversation takes: its texts, its stored contents (a sealed copy sharing the
// text counts once), per-message bookkeeping and its de-duplication memories.
std::uint64_t conversation_bytes(const Conversation& conversation);

// Sum of the stored conversations' `bytes`.
std::uint64_t stored_bytes(const ConversationStore& store);

// The ids stored under a conversation key, in the order added (empty when none).
const std::vector<std::string>& ids_under_key(const ConversationStore& store,
                                              const std::string& key);
Conversation* find_conversation(ConversationStore& store, const std::string& id);

// Moves the conversation out of `conversations`; `index` and `lru` keep its id.
std::optional<Conversation> take_conversation(ConversationStore& store, const std::string& id);

// Removes every occurrence of the id from the key's list, and the entry once it is empty.
void unindex_conversation(ConversationStore& store, const std::string& key,
                          const std::string& id);

// Indexes the id under its key (once), stores the conversation (replacing one with the same
// id) with its size counted afresh and makes it the most recently used.
void put_conversation(ConversationStore& store, Conversation conversation);

// Removes the conversation from all three places and records a drop at `unix_now`.
void remove_conversation(ConversationStore& store, const std::string& id,
                         const std::string& reason, std::int64_t unix_now);

// Removes, reason "ttl", every conversation idle strictly longer than `ttl_s` (0: none).
void evict_expired(ConversationStore& store, MonoTime now, std::uint64_t ttl_s,
                   std::int64_t unix_now);

// Removes least recently used conversations, reason "lru", while more than `limit` are stored.
void evict_over_limit(ConversationStore& store, std::uint64_t limit, std::int64_t unix_now);

// Removes least recently used conversations, reason "memory", while the stored bytes exceed
// the store's budget and more than one conversation is stored: the most recently used one
// stays whatever its size.
void evict_over_budget(ConversationStore& store, std::int64_t unix_now);

// The model part of a conversation key (its second "|" field), "" without a "|".
std::string key_model_part(const std::string& key);

}  // namespace tolvane
