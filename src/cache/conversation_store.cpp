/*
 * Keeps conversations by id together with three indexes over their keys, a use order and a running
 * byte total, all of which must agree. put_conversation enters a conversation everywhere and makes
 * it the most recent. take_conversation lifts out only the conversation and its bytes, so that a
 * turn can work on it and put it back, while remove_conversation clears every trace and leaves a
 * drop record. After a change in place, conversation_changed must run to correct the total. The
 * evict functions take victims from the front of the use order, by age, count or size.
 */
#include "cache/conversation_store.hpp"

#include <algorithm>

#include "common/json_size.hpp"

namespace tolvane {
namespace {

// Removes repeats too and keeps the remaining ids in order, which matters where the first listed
// id wins a tie.
void erase_all(std::vector<std::string>& ids, const std::string& id) {
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

// Adds the id under every index of its key, once.
void index_key(ConversationStore& store, const std::string& key, const std::string& id) {
  std::vector<std::string>& ids = store.index[key];
  // This return keeps the three indexes in step: putting a conversation back under its old key
  // must not list it twice or raise its shape count again.
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
  // For the key "ns|m|t|s|f" the id is listed under "f" and the count of "m|t|s" goes up by one.
  if (const auto first = key_first_message_part(key)) {
    store.by_first_message[std::string(*first)].push_back(id);
  }
  if (const auto shape = key_shape_part(key)) ++store.shapes[std::string(*shape)];
}

// Removes every occurrence of the id under the indexes of its key.
void unindex_key(ConversationStore& store, const std::string& key, const std::string& id) {
  auto it = store.index.find(key);
  if (it == store.index.end()) return;
  const std::size_t before = it->second.size();
  erase_all(it->second, id);
  // The number of entries removed is what the shape count has to fall by. If there were none, this
  // key gave the other indexes nothing to take back.
  const std::size_t removed = before - it->second.size();
  if (it->second.empty()) store.index.erase(it);
  if (removed == 0) return;
  if (const auto first = key_first_message_part(key)) {
    auto listed = store.by_first_message.find(std::string(*first));
    if (listed != store.by_first_message.end()) {
      erase_all(listed->second, id);
      if (listed->second.empty()) store.by_first_message.erase(listed);
    }
  }
  if (const auto shape = key_shape_part(key)) {
    auto counted = store.shapes.find(std::string(*shape));
    if (counted != store.shapes.end()) {
      // The counts are unsigned, so the subtraction is capped to stop at 0 instead of wrapping to
      // a huge value. At 0 the entry goes, because has_shape tests presence and not the count.
      counted->second -= std::min(counted->second, removed);
      if (counted->second == 0) store.shapes.erase(counted);
    }
  }
}

// Takes the id out of the use order.
void unlist(ConversationStore& store, const std::string& id) {
  auto at = store.lru_at.find(id);
  if (at == store.lru_at.end()) return;
  // The list position is copied out first, since erasing the map entry destroys the iterator it
  // holds.
  const std::list<LruEntry>::iterator entry = at->second;
  store.lru_at.erase(at);
  store.lru.erase(entry);
}

// Makes the id the most recently used, with idle sealing to look at it again.
void list_last(ConversationStore& store, const std::string& id) {
  auto at = store.lru_at.find(id);
  if (at != store.lru_at.end()) {
    // splice moves the node itself, so the iterator kept in lru_at stays valid and nothing is
    // copied.
    store.lru.splice(store.lru.end(), store.lru, at->second);
  } else {
    store.lru.push_back(LruEntry{id});
    store.lru_at.emplace(store.lru.back().id, std::prev(store.lru.end()));
  }
  LruEntry& entry = store.lru.back();
  // The number only grows, so used_later can compare two conversations without walking the list.
  entry.used = ++store.next_use;
  entry.idle_checked = false;
}

}  // namespace

std::optional<std::string_view> key_first_message_part(std::string_view key) {
  // Searches from the end, so "ns|m|t|s|f" gives "f". The view refers into the key and must not
  // outlive it.
  const auto bar = key.rfind('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return key.substr(bar + 1);
}

std::optional<std::string_view> key_shape_part(std::string_view key) {
  const auto first = key.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t bar = first;
  // Each round moves to the next bar. In "ns|m|t|s|f" the bars after the first are at 4, 6 and 8,
  // so the result is "m|t|s". "ns|m|t|s" runs out in the last round and gives the same, while
  // "ns|m|t" runs out a round earlier and gives nothing.
  for (int i = 0; i < 3; ++i) {
    bar = key.find('|', bar + 1);
    // Three parts after the namespace are enough; the first message's part may be missing.
    if (bar == std::string_view::npos) {
      if (i < 2) return std::nullopt;
      bar = key.size();
      break;
    }
  }
  return key.substr(first + 1, bar - first - 1);
}

// Returns a reference into the store, or to a shared empty list when the key is unknown. Removing
// a conversation can erase the list, so copy the ids before removing while looping over them.
const std::vector<std::string>& ids_under_key(const ConversationStore& store,
                                              const std::string& key) {
  static const std::vector<std::string> kNone;
  auto it = store.index.find(key);
  return it == store.index.end() ? kNone : it->second;
}

const std::vector<std::string>& ids_with_first_message(const ConversationStore& store,
                                                        std::string_view first_message_key) {
  static const std::vector<std::string> kNone;
  auto it = store.by_first_message.find(std::string(first_message_key));
  return it == store.by_first_message.end() ? kNone : it->second;
}

bool has_shape(const ConversationStore& store, std::string_view shape) {
  return store.shapes.contains(std::string(shape));
}

Conversation* find_conversation(ConversationStore& store, const std::string& id) {
  auto it = store.conversations.find(id);
  return it == store.conversations.end() ? nullptr : &it->second;
}

// The key indexes and the use order still name the id afterwards. The caller must put the
// conversation back or clear those entries, which is why other functions accept listed ids without
// a conversation.
std::optional<Conversation> take_conversation(ConversationStore& store, const std::string& id) {
  auto node = store.conversations.extract(id);
  if (node.empty()) return std::nullopt;
  store.total_bytes -= std::min(store.total_bytes, node.mapped().bytes);
  std::optional<Conversation> taken(std::move(node.mapped()));
  // The moved-from value is replaced by a fresh one, so the spare node holds on to nothing of the
  // old conversation.
  node.mapped() = Conversation{};
  // One emptied map node is kept, so the next put_conversation of an absent id needs no new
  // allocation for it.
  store.spare = std::move(node);
  return taken;
}

// Needed when a conversation changes its key: put_conversation adds entries for the new key but
// does not remove those of the old one.
void unindex_conversation(ConversationStore& store, const std::string& key,
                          const std::string& id) {
  unindex_key(store, key, id);
}

// An estimate from object sizes and text lengths; spare capacity of strings and vectors is not
// counted. Eviction by budget relies on it, so a new member that holds much data should be added
// here.
std::uint64_t conversation_bytes(const Conversation& conversation) {
  // A hash-map entry: its node (next pointer, value, cached hash) and its bucket.
  constexpr std::uint64_t kDedupEntry = sizeof(SeenBlocks::value_type) + 3 * sizeof(void*);
  std::uint64_t bytes = sizeof(Conversation) + conversation.id.size() + conversation.key.size() +
                        conversation.ttl.size() + conversation.cause.size();
  for (const std::string& key : conversation.message_keys) bytes += sizeof(std::string) + key.size();
  for (const StoredMessage& message : conversation.messages) {
    bytes += sizeof(StoredMessage) + message.key.size() + message.role.size() +
             message.content.size();
    // Sealed content that shares its text with the original costs no extra text, so counting it
    // would charge the same bytes twice.
    if (message.sealed_content && !message.sealed_content->shares_text_with(message.content)) {
      bytes += message.sealed_content->size();
    }
    if (message.tool_calls) bytes += message.tool_calls->size();
  }
  if (conversation.first_changed) {
    // The compact text's length, counted without writing the text.
    bytes += compact_json_size(*conversation.first_changed);
  }
  bytes += (conversation.dedup.texts.size() + conversation.dedup.blocks.size()) * kDedupEntry;
  return bytes;
}

std::uint64_t stored_bytes(const ConversationStore& store) { return store.total_bytes; }

void conversation_changed(ConversationStore& store, Conversation& conversation) {
  const std::uint64_t bytes = conversation_bytes(conversation);
  // A conversation that has been taken out is not part of the total, so only its own figure is
  // updated. For a stored one the old size is exchanged for the new: a total of 1000 with 300
  // becoming 450 gives 1150.
  if (store.conversations.contains(conversation.id)) {
    store.total_bytes = store.total_bytes - std::min(store.total_bytes, conversation.bytes) + bytes;
  }
  conversation.bytes = bytes;
  if (auto at = store.lru_at.find(conversation.id); at != store.lru_at.end()) {
    at->second->idle_checked = false;
  }
}

// An id that is not in the use order counts as older than one that is, and of two unlisted ids
// neither is later.
bool used_later(const ConversationStore& store, const std::string& a, const std::string& b) {
  auto at_a = store.lru_at.find(a);
  if (at_a == store.lru_at.end()) return false;
  auto at_b = store.lru_at.find(b);
  return at_b == store.lru_at.end() || at_a->second->used > at_b->second->used;
}

// Takes the conversation over and replaces one with the same id.
void put_conversation(ConversationStore& store, Conversation conversation) {
  // Size, index entries and the local copy of the size are all taken before the conversation is
  // moved away below.
  conversation.bytes = conversation_bytes(conversation);
  index_key(store, conversation.key, conversation.id);
  const std::uint64_t bytes = conversation.bytes;
  // The id is read from the stored entry's key afterwards, so it is never copied for itself.
  const std::string* id = nullptr;
  if (auto existing = store.conversations.find(conversation.id);
      existing != store.conversations.end()) {
    // The replaced conversation's bytes leave the total here, and the new ones are added once for
    // all three branches further down.
    store.total_bytes -= std::min(store.total_bytes, existing->second.bytes);
    existing->second = std::move(conversation);
    id = &existing->first;
  } else if (!store.spare.empty()) {
    auto node = std::move(store.spare);
    // The key must be copied before the next line moves the conversation, and its id with it, into
    // the node.
    node.key() = conversation.id;
    node.mapped() = std::move(conversation);
    id = &store.conversations.insert(std::move(node)).position->first;
  } else {
    // The pair builds its key from the id before it takes the conversation over.
    id = &store.conversations.emplace(conversation.id, std::move(conversation)).first->first;
  }
  store.total_bytes += bytes;
  list_last(store, *id);
}

// The second part of the key: "ns|m|t" and "ns|m" both give "m", and a key without a bar gives an
// empty string.
std::string key_model_part(const std::string& key) {
  const auto first = key.find('|');
  if (first == std::string::npos) return {};
  const auto second = key.find('|', first + 1);
  return key.substr(first + 1, second == std::string::npos ? std::string::npos
                                                            : second - first - 1);
}

namespace {

// Removes the conversation and returns its drop record, for the caller to complete and keep.
std::optional<Json> drop_conversation(ConversationStore& store, const std::string& id,
                                      const std::string& reason, std::int64_t unix_now,
                                      std::uint64_t* bytes) {
  // The id must not refer to the stored conversation's own id member, because taking the
  // conversation out blanks that string before the index clean-up below uses it.
  std::optional<Conversation> gone = take_conversation(store, id);
  if (!gone) return std::nullopt;
  // The taken conversation still holds its key, which is needed to find its index entries.
  unindex_key(store, gone->key, id);
  unlist(store, id);
  Json record = Json::object();
  record["messages"] = static_cast<std::uint64_t>(gone->message_keys.size());
  record["model"] = key_model_part(gone->key);
  record["reason"] = reason;
  record["t"] = unix_now;
  if (bytes != nullptr) *bytes = gone->bytes;
  return record;
}

void keep_drop_record(ConversationStore& store, Json record) {
  store.recent_drops.push_back(std::move(record));
  while (store.recent_drops.size() > kMaxRecentDrops) store.recent_drops.pop_front();
}

}  // namespace

// An unknown id changes nothing and leaves no record.
void remove_conversation(ConversationStore& store, const std::string& id,
                         const std::string& reason, std::int64_t unix_now) {
  std::optional<Json> record = drop_conversation(store, id, reason, unix_now, nullptr);
  if (record) keep_drop_record(store, std::move(*record));
}

void evict_expired(ConversationStore& store, MonoTime now, std::uint64_t ttl_s,
                   std::int64_t unix_now) {
  // A ttl of 0 turns expiry off.
  if (ttl_s == 0) return;
  const auto ttl = std::chrono::seconds(ttl_s);
  // Conversations are stored with last_seen at the time of their turn and go to the end of
  // the use order then, so the expired ones are at its front.
  std::vector<std::string> expired;
  // The ids are collected first and removed afterwards, since a removal erases the list node this
  // loop stands on.
  for (const LruEntry& entry : store.lru) {
    auto it = store.conversations.find(entry.id);
    if (it == store.conversations.end()) continue;  // taken out for a turn
    const MonoTime seen = it->second.last_seen;
    // A last_seen later than now counts as no idle time instead of giving a negative duration.
    const auto idle = now > seen ? now - seen : std::chrono::steady_clock::duration::zero();
    // The first conversation still within its time ends the scan, which is correct only while the
    // use order follows last_seen. Idle time equal to the ttl is kept: with a ttl of 300 seconds,
    // exactly 300 stays.
    if (idle <= ttl) break;
    expired.push_back(entry.id);
  }
  for (const std::string& id : expired) remove_conversation(store, id, "ttl", unix_now);
}

void evict_over_limit(ConversationStore& store, std::uint64_t limit, std::int64_t unix_now) {
  while (store.conversations.size() > limit && !store.lru.empty()) {
    // Copied because the list entry that owns the string is destroyed during the removal.
    const std::string oldest = store.lru.front().id;
    if (!store.conversations.contains(oldest)) {
      // An id without a conversation would stall the loop; it can only be stale.
      unlist(store, oldest);
      continue;
    }
    remove_conversation(store, oldest, "lru", unix_now);
  }
}

void evict_over_budget(ConversationStore& store, std::int64_t unix_now) {
  std::uint64_t total = stored_bytes(store);
  // The last conversation is kept even if it alone exceeds the budget. With a budget of 1000 and
  // sizes 600, 300 and 400, oldest first, the total of 1300 falls to 700 after one drop and the
  // loop ends.
  while (total > store.byte_budget && store.conversations.size() > 1 && !store.lru.empty()) {
    const std::string oldest = store.lru.front().id;
    std::uint64_t bytes = 0;
    std::optional<Json> record = drop_conversation(store, oldest, "memory", unix_now, &bytes);
    if (!record) {
      unlist(store, oldest);  // stale id, as in evict_over_limit
      continue;
    }
    (*record)["budget"] = store.byte_budget;
    (*record)["bytes"] = bytes;
    // Kept only now, so the stored record already carries the budget and the bytes freed.
    keep_drop_record(store, std::move(*record));
    // drop_conversation has already lowered the store's own total; this brings the local copy used
    // by the loop into line.
    total -= std::min(total, bytes);
  }
}

}  // namespace tolvane
