/*
 * Decides which stored conversation a request continues and, if its earlier prefix is lost, names
 * the cause. match_conversation looks only under the request's exact conversation key and grades
 * the longest common run of message keys. For a request without a match, explain_new_conversation
 * searches more widely, through conversations that share the first message, and compares the parts
 * of their keys. explain_rewrite handles a match whose history changed, and both explanations
 * describe the message through describe_at. The store is only read; the one thing changed here is
 * the counter behind new ids.
 */
#include "cache/conversation_match.hpp"

#include <algorithm>
#include <atomic>

#include "cache/change_classification.hpp"
#include "cache/fingerprints.hpp"
#include "common/sha256.hpp"

namespace tolvane {
namespace {

std::atomic<std::uint64_t> g_new_conversations{0};

// Yields at least one part, even for an empty key, so callers may use front() unchecked. Empty
// parts are kept, which holds the later ones in position: "ns||x" gives "ns", "" and "x".
std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = key.find('|', start);
    parts.push_back(key.substr(start, bar == std::string_view::npos ? key.npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return parts;
}

// A key without a bar is returned whole, because find gives npos and substr then takes everything.
// This agrees with the first part from split_key.
std::string_view key_namespace(std::string_view key) { return key.substr(0, key.find('|')); }

Json stored_content_at(const Conversation& conversation, std::uint64_t index) {
  // An index past the end gives null, which describe_text_change takes as a missing message. That
  // happens when the request goes on after the last stored message.
  return index < conversation.messages.size() ? conversation.messages[index].content.value()
                                               : Json();
}

Json request_content_at(const Json::array_t& messages, std::uint64_t index) {
  if (index >= messages.size()) return Json();
  // A message without "content" is treated like one that is absent.
  return message_content(messages[index]).value_or(Json());
}

// Steps shared by both explanations: describe the change at `index`, with "reorder" when the
// keys are a permutation of each other.
std::pair<std::string, Json> describe_at(const Conversation& stored, const TurnRequest& request,
                                         std::uint64_t index) {
  Json change = describe_text_change(stored_content_at(stored, index),
                                     request_content_at(request.messages, index));
  auto kind_it = change.find("kind");
  std::string kind = kind_it != change.end() && kind_it->is_string() ? kind_it->get<std::string>()
                                                                     : std::string("content");
  // This looks at the order of whole messages, while describe_text_change sees only lines within
  // one message. Stored keys {a,b,c} against {a,c,b} turn "content" into "reorder"; a more
  // specific kind such as "time" is left alone.
  if (kind == "content" && same_keys_any_order(stored.message_keys, request.message_keys)) {
    kind = "reorder";
    change["kind"] = kind;
  }
  return {kind, std::move(change)};
}

}  // namespace

std::string_view relation_name(RelationKind relation) {
  switch (relation) {
    case RelationKind::kExact:
      return "exact";
    case RelationKind::kPrefix:
      return "prefix";
    case RelationKind::kAppend:
      return "append";
    case RelationKind::kRewrite:
      return "rewrite";
    case RelationKind::kNew:
      break;
  }
  return "new";
}

// Picks the best candidate first and grades it afterwards. A result of kNew carries an empty id
// and a common length of 0, even if some shorter prefix was found.
ConversationMatch match_conversation(const ConversationStore& store,
                                     const std::string& conversation_key,
                                     const std::vector<std::string>& message_keys,
                                     std::uint64_t min_prefix_msgs) {
  const std::uint64_t n = message_keys.size();
  const Conversation* best = nullptr;
  std::uint64_t best_common = 0;
  bool best_exact = false;
  for (const std::string& id : ids_under_key(store, conversation_key)) {
    auto it = store.conversations.find(id);
    // take_conversation leaves the id in the index, so a listed id may have no conversation at the
    // moment.
    if (it == store.conversations.end()) continue;
    const Conversation& candidate = it->second;
    const std::uint64_t common = common_prefix_len(message_keys, candidate.message_keys);
    // A candidate must share at least the first message, so a request without messages matches
    // nothing.
    if (common == 0 || common < best_common) continue;
    const bool exact = common == n && n == candidate.message_keys.size();
    // Among equally long prefixes a repeat of the stored messages wins, so that sending the
    // same request again continues that conversation instead of opening one more; then the
    // conversation used last.
    const bool better = best == nullptr || common > best_common || (exact && !best_exact) ||
                        (exact == best_exact && used_later(store, candidate.id, best->id));
    if (!better) continue;
    // Points into the store's map and stays valid because nothing in this function changes the
    // store.
    best = &candidate;
    best_common = common;
    best_exact = exact;
  }
  if (best == nullptr) return {};
  const std::uint64_t c = best_common;
  const std::uint64_t s = best->message_keys.size();
  const std::uint64_t m = min_prefix_msgs;
  RelationKind relation = RelationKind::kNew;
  // With a minimum m of 2 and 3 stored messages: the same 3 give exact, the first 2 give prefix,
  // those 3 plus one more give append, and 4 messages sharing only 2 give rewrite. Sharing 1 is
  // below the minimum and gives new. Exact is tested first and ignores the minimum, so a repeated
  // single message still matches.
  if (c == n && n == s) {
    relation = RelationKind::kExact;
  } else if (c == n) {
    relation = n >= m ? RelationKind::kPrefix : RelationKind::kNew;
  } else if (c >= m) {
    relation = c == s ? RelationKind::kAppend : RelationKind::kRewrite;
  }
  if (relation == RelationKind::kNew) return {};
  return {relation, best->id, c};
}

std::string new_conversation_id(const std::string& conversation_key,
                                const std::string& first_message_key) {
  // fetch_add gives each call its own number, also across threads, so two conversations with the
  // same key and first message hash different text.
  const std::uint64_t value = g_new_conversations.fetch_add(1);
  return sha256_hex(conversation_key + "|" + first_message_key + "|" + std::to_string(value))
      .substr(0, 16);
}

Json simple_change(std::uint64_t index, std::string_view kind) {
  // Every turn of a known conversation makes one: its four distinct members go straight into
  // room made once, without looking each name up first.
  Json change = Json::object();
  auto& members = change.get_ref<Json::object_t&>();
  members.reserve(4);
  members.emplace_back("block", 0);
  members.emplace_back("idx", index);
  members.emplace_back("kind", std::string(kind));
  members.emplace_back("word", "");
  return change;
}

std::optional<Json> message_content(const Json& message) {
  // An empty result means there is no such member; a "content" that holds null comes back as a
  // null value instead.
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("content");
  if (it == message.end()) return std::nullopt;
  return *it;
}

// Works from the broadest difference to the narrowest: no related conversation, then a differing
// key part, then a differing message. Each step returns, so a later cause is reported only when
// the earlier ones are ruled out.
TurnCause explain_new_conversation(const ConversationStore& store, const TurnRequest& request,
                                   std::uint64_t min_prefix_msgs) {
  const std::vector<std::string_view> parts = split_key(request.conversation_key);
  // Only conversations that begin with the same message share a prefix with this one; among
  // equally long prefixes the one stored first is the nearest.
  const Conversation* nearest = nullptr;
  std::uint64_t nearest_common = 0;
  // An empty list to bind to, so front() is not called on an empty vector and the ids of the other
  // branch are not copied.
  const std::vector<std::string> none;
  const std::vector<std::string>& candidates =
      request.message_keys.empty() ? none
                                   : ids_with_first_message(store, request.message_keys.front());
  for (const std::string& id : candidates) {
    auto it = store.conversations.find(id);
    if (it == store.conversations.end()) continue;
    const Conversation& conversation = it->second;
    // The first-message index spans all namespaces, so conversations of other namespaces are
    // filtered out here.
    if (key_namespace(conversation.key) != parts.front()) continue;
    const std::uint64_t common = common_prefix_len(conversation.message_keys, request.message_keys);
    if (common > nearest_common) {
      nearest = &conversation;
      nearest_common = common;
    }
  }
  if (nearest == nullptr) {
    const std::optional<std::string_view> shape = key_shape_part(request.conversation_key);
    // The three key parts after the namespace are known to the store, yet no conversation in this
    // namespace starts with this first message, so the first message is taken as the change.
    if (parts.size() >= 4 && shape && has_shape(store, *shape)) {
      return {"first_msg_changed", simple_change(0, "content")};
    }
    return {"new_conversation", std::nullopt};
  }
  const std::vector<std::string_view> near_parts = split_key(nearest->key);
  if (near_parts.size() >= 4 && parts.size() >= 4) {
    // The leftmost differing part names the cause: if parts 1 and 2 both differ, the answer is
    // "model_switch".
    if (near_parts[1] != parts[1]) return {"model_switch", std::nullopt};
    if (near_parts[2] != parts[2]) return {"tools_changed", std::nullopt};
    if (near_parts[3] != parts[3]) return {"system_changed", std::nullopt};
  }
  const std::uint64_t c = nearest_common;
  if (nearest->messages.empty()) return {"first_msg_changed", std::nullopt};
  auto [kind, change] = describe_at(*nearest, request, c);
  // At least one message is shared here, so a minimum of 0 or 1 never triggers this. With a
  // minimum of 3 and one shared message, a plain content difference is judged a separate
  // conversation, while a time, UUID, reorder or truncation is still reported.
  if (kind == "content" && c < std::max<std::uint64_t>(min_prefix_msgs, 1)) {
    return {"new_conversation", std::nullopt};
  }
  return {change_kind_name(kind), set_item_index(std::move(change), c)};
}

TurnCause explain_rewrite(const Conversation& matched, const TurnRequest& request,
                          std::uint64_t common) {
  // The common length is also the index of the first message that differs: with 2 shared messages,
  // messages[2] is compared on both sides. No minimum is tested, since match_conversation grants
  // kRewrite only when the minimum is reached.
  auto [kind, change] = describe_at(matched, request, common);
  return {change_kind_name(kind), set_item_index(std::move(change), common)};
}

}  // namespace tolvane
