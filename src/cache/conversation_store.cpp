#include "cache/conversation_store.hpp"

#include <algorithm>

namespace tolvane {
namespace {

void erase_all(std::deque<std::string>& ids, const std::string& id) {
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

void erase_all(std::vector<std::string>& ids, const std::string& id) {
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

}  // namespace

const std::vector<std::string>& ids_under_key(const ConversationStore& store,
                                              const std::string& key) {
  static const std::vector<std::string> kNone;
  auto it = store.index.find(key);
  return it == store.index.end() ? kNone : it->second;
}

Conversation* find_conversation(ConversationStore& store, const std::string& id) {
  auto it = store.conversations.find(id);
  return it == store.conversations.end() ? nullptr : &it->second;
}

std::optional<Conversation> take_conversation(ConversationStore& store, const std::string& id) {
  auto node = store.conversations.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void unindex_conversation(ConversationStore& store, const std::string& key,
                          const std::string& id) {
  auto it = store.index.find(key);
  if (it == store.index.end()) return;
  erase_all(it->second, id);
  if (it->second.empty()) store.index.erase(it);
}

std::uint64_t conversation_bytes(const Conversation& conversation) {
  // A hash-map entry: its node (next pointer, value, cached hash) and its bucket.
  constexpr std::uint64_t kDedupEntry = sizeof(SeenBlocks::value_type) + 3 * sizeof(void*);
  std::uint64_t bytes = sizeof(Conversation) + conversation.id.size() + conversation.key.size() +
                        conversation.ttl.size() + conversation.cause.size();
  for (const std::string& key : conversation.message_keys) bytes += sizeof(std::string) + key.size();
  for (const StoredMessage& message : conversation.messages) {
    bytes += sizeof(StoredMessage) + message.key.size() + message.role.size() +
             message.content.size();
    if (message.sealed_content && !message.sealed_content->shares_text_with(message.content)) {
      bytes += message.sealed_content->size();
    }
    if (message.tool_calls) bytes += message.tool_calls->size();
  }
  if (conversation.first_changed) bytes += write_json(*conversation.first_changed).size();
  bytes += (conversation.dedup.texts.size() + conversation.dedup.blocks.size()) * kDedupEntry;
  return bytes;
}

std::uint64_t stored_bytes(const ConversationStore& store) {
  std::uint64_t total = 0;
  for (const auto& [id, conversation] : store.conversations) total += conversation.bytes;
  return total;
}

void put_conversation(ConversationStore& store, Conversation conversation) {
  conversation.bytes = conversation_bytes(conversation);
  const std::string id = conversation.id;
  std::vector<std::string>& ids = store.index[conversation.key];
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  store.conversations.insert_or_assign(id, std::move(conversation));
  erase_all(store.lru, id);
  store.lru.push_back(id);
}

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
  std::optional<Conversation> gone = take_conversation(store, id);
  if (!gone) return std::nullopt;
  auto listed = store.index.find(gone->key);
  if (listed != store.index.end()) {
    erase_all(listed->second, id);
    if (listed->second.empty()) store.index.erase(listed);
  }
  erase_all(store.lru, id);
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

void remove_conversation(ConversationStore& store, const std::string& id,
                         const std::string& reason, std::int64_t unix_now) {
  std::optional<Json> record = drop_conversation(store, id, reason, unix_now, nullptr);
  if (record) keep_drop_record(store, std::move(*record));
}

void evict_expired(ConversationStore& store, MonoTime now, std::uint64_t ttl_s,
                   std::int64_t unix_now) {
  if (ttl_s == 0) return;
  const auto ttl = std::chrono::seconds(ttl_s);
  std::vector<std::string> expired;
  for (const auto& [id, conversation] : store.conversations) {
    const auto idle = now > conversation.last_seen ? now - conversation.last_seen
                                                   : std::chrono::steady_clock::duration::zero();
    if (idle > ttl) expired.push_back(id);
  }
  for (const std::string& id : expired) remove_conversation(store, id, "ttl", unix_now);
}

void evict_over_limit(ConversationStore& store, std::uint64_t limit, std::int64_t unix_now) {
  while (store.conversations.size() > limit && !store.lru.empty()) {
    const std::string oldest = store.lru.front();
    if (!store.conversations.contains(oldest)) {
      // An id without a conversation would stall the loop; it can only be stale.
      store.lru.pop_front();
      continue;
    }
    remove_conversation(store, oldest, "lru", unix_now);
  }
}

void evict_over_budget(ConversationStore& store, std::int64_t unix_now) {
  std::uint64_t total = stored_bytes(store);
  while (total > store.byte_budget && store.conversations.size() > 1 && !store.lru.empty()) {
    const std::string oldest = store.lru.front();
    std::uint64_t bytes = 0;
    std::optional<Json> record = drop_conversation(store, oldest, "memory", unix_now, &bytes);
    if (!record) {
      store.lru.pop_front();  // stale id, as in evict_over_limit
      continue;
    }
    (*record)["budget"] = store.byte_budget;
    (*record)["bytes"] = bytes;
    keep_drop_record(store, std::move(*record));
    total -= std::min(total, bytes);
  }
}

}  // namespace tolvane
