#pragma once
// The conversations behind successive model requests of one cache layer: for every message of
// a conversation's last request, its key and the content actually sent upstream, so the next
// turn can send the same bytes again. Every operation here expects the caller to hold the
// layer's store_mutex.
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <string_view>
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

// One place in the use order. `idle_checked`: idle sealing found nothing to seal in the
// conversation as it is now (cleared whenever it is stored or written back), so it is not
// compressed again at every request while it stays idle.
struct LruEntry {
  std::string id;
  std::uint64_t used = 0;  // larger: used more recently
  bool idle_checked = false;

  bool operator==(const std::string& other) const { return id == other; }
};

// The store answers every per-request question without walking all of its conversations:
// the use order with each id's place in it, the byte total, and the indexes a new
// conversation is compared through. Its places refer into its own lists, so it is not copied.
struct ConversationStore {
  ConversationStore() = default;
  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;
  ConversationStore(ConversationStore&&) = default;
  ConversationStore& operator=(ConversationStore&&) = default;

  std::list<LruEntry> lru;  // least recently used first; last_seen grows along it
  std::unordered_map<std::string_view, std::list<LruEntry>::iterator> lru_at;  // id -> place
  std::uint64_t next_use = 0;
  // {"messages","model","reason","t"} ("budget" and "bytes" too for reason "memory"), oldest
  // first, at most 32.
  std::deque<Json> recent_drops;
  std::unordered_map<std::string, Conversation> conversations;
  std::unordered_map<std::string, std::vector<std::string>> index;  // key -> ids, in order added
  // The same ids by their key's first-message part, in order added, and how many indexed keys
  // have each "{model}|{tools}|{system}" part.
  std::unordered_map<std::string, std::vector<std::string>> by_first_message;
  std::unordered_map<std::string, std::size_t> shapes;
  std::uint64_t byte_budget = kConversationStoreBudget;
  std::uint64_t total_bytes = 0;  // sum of the stored conversations' `bytes`
  // The entry of the last conversation taken out, kept for the next one stored: a turn takes
  // its conversation out and stores it again, and so needs no new entry.
  std::unordered_map<std::string, Conversation>::node_type spare;
};

inline constexpr std::size_t kMaxRecentDrops = 32;

// The bytes a conversation takes: its texts, its stored contents (a sealed copy sharing the
// text counts once), per-message bookkeeping and its de-duplication memories.
std::uint64_t conversation_bytes(const Conversation& conversation);

// Sum of the stored conversations' `bytes` (kept as they change).
std::uint64_t stored_bytes(const ConversationStore& store);

// Counts the conversation's size afresh after its contents changed in place, and lets idle
// sealing look at it again.
void conversation_changed(ConversationStore& store, Conversation& conversation);

// Whether `a` was used more recently than `b` (false when `a` has no place in the order).
bool used_later(const ConversationStore& store, const std::string& a, const std::string& b);

// The ids whose key's first-message part is `first_message_key`, in order added.
const std::vector<std::string>& ids_with_first_message(const ConversationStore& store,
                                                        std::string_view first_message_key);
// Whether some indexed key has this "{model}|{tools}|{system}" part.
bool has_shape(const ConversationStore& store, std::string_view shape);

// The parts of a conversation key the indexes above use: the text after its last "|" (the
// first message's key; message keys hold no "|") and the text between its first and fourth
// "|"; none for a key with fewer parts.
std::optional<std::string_view> key_first_message_part(std::string_view key);
std::optional<std::string_view> key_shape_part(std::string_view key);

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

// Removes, reason "ttl", every conversation idle strictly longer than `ttl_s` (0: none),
// least recently used first.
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
