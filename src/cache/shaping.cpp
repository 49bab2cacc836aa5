/*
 * Turns a chat request body into the body to send, reusing the stored form of messages that match
 * an earlier turn and shaping only the rest. Volatile lines are stripped first, because the
 * message keys are built from what remains. Under the store lock, conversations are evicted, idle
 * ones are sealed, and a matching one is taken out of the store into a Turn, which carries the
 * state between the steps. Messages are then reused or newly shaped in order, and the updated
 * conversation is put back. The caller gets a CachePlan with the new body and the figures of the
 * turn.
 */
#include "cache/shaping.hpp"

#include <algorithm>
#include <cmath>

#include "cache/change_classification.hpp"
#include "cache/conversation_match.hpp"
#include "cache/fingerprints.hpp"
#include "cache/sealing.hpp"

namespace tolvane {
namespace {

constexpr char kTailHeader[] = "[动态上下文]\n";

// The test for an empty array matters later too: the turn takes keys.front() for the conversation
// key without checking again.
bool has_messages(const Json& body) {
  if (!body.is_object()) return false;
  auto it = body.find("messages");
  return it != body.end() && it->is_array() && !it->empty();
}

// Strips volatile lines from the messages of the configured roles; returns the count removed
// and collects the lines in "tail" mode.
std::uint64_t strip_message_lines(const CacheLayer& layer, Json::array_t& messages,
                                  std::vector<std::string>& collected) {
  if (!volatile_filter_on(layer) || layer.settings.volatile_.roles.empty()) return 0;
  // Outside tail mode the lines are still removed and counted, but not kept for sending again.
  std::vector<std::string>* collect = layer.volatile_mode == VolatileMode::tail ? &collected : nullptr;
  std::uint64_t removed = 0;
  for (Json& message : messages) {
    if (!message.is_object()) continue;
    const std::string role = message_role(message);
    if (std::find(layer.settings.volatile_.roles.begin(), layer.settings.volatile_.roles.end(), role) ==
        layer.settings.volatile_.roles.end()) {
      continue;
    }
    auto content = message.find("content");
    if (content == message.end()) continue;
    removed += strip_volatile_content(layer, *content, collect);
  }
  return removed;
}

// Puts the header first and then the lines, joined with newlines. A body with a top-level "system"
// has the Anthropic form and gets a user message with one text part; any other body gets a system
// message whose content is a plain string.
Json tail_message(const Json& body, const std::vector<std::string>& lines) {
  std::string text = kTailHeader;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(lines[i]);
  }
  Json message = Json::object();
  if (body.contains("system")) {
    message["role"] = "user";
    message["content"] = Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
  } else {
    message["role"] = "system";
    message["content"] = std::move(text);
  }
  return message;
}

// Everything one turn works with, so the steps below stay short.
struct Turn {
  // The members are filled by position in shape_prompt_cache, so adding or moving one needs the
  // same change in that initializer.
  const CacheLayer& layer;
  Json::array_t messages;  // after volatile stripping
  std::vector<std::string> keys;
  std::string key;
  // Number of leading messages before the protected tail: message i lies outside the tail when i
  // is below it.
  std::uint64_t compressible = 0;
  MonoTime now{};
  ConversationMatch match;
  Conversation conversation;
  std::vector<StoredMessage> old_messages;  // of a rewritten conversation
  CachePlan plan;
};

// Sets up turn.conversation from the match, together with the cause, first change and gap of the
// plan. A new conversation returns early and leaves gap_s at its default. A rewrite keeps the id
// but starts a fresh record, so members not copied here, such as ttl, return to their defaults.
// The other relations take the stored record out of the store and go on with it.
void open_conversation(Turn& turn, ConversationStore& store) {
  const TurnRequest request{turn.keys, turn.messages, turn.key};
  const RelationKind relation = turn.match.relation;
  if (relation == RelationKind::kNew) {
    TurnCause cause = explain_new_conversation(store, request, turn.layer.settings.min_prefix_msgs);
    turn.plan.cause = std::move(cause.cause);
    turn.plan.first_changed = std::move(cause.first_changed);
    turn.conversation.id = new_conversation_id(turn.key, turn.keys.front());
    turn.conversation.key = turn.key;
    turn.conversation.created_at = turn.now;
    turn.conversation.last_seen = turn.now;
    return;
  }
  const std::uint64_t c = turn.match.common;
  MonoTime previous_turn{};
  if (relation == RelationKind::kRewrite) {
    // The reference points into the store, so the cause must be worked out and the old key
    // unindexed before take_conversation removes the record. The id is still valid because the
    // lock is held and nothing is evicted between the match and this call.
    const Conversation& matched = *find_conversation(store, turn.match.id);
    TurnCause cause = explain_rewrite(matched, request, c);
    turn.plan.cause = std::move(cause.cause);
    turn.plan.first_changed = std::move(cause.first_changed);
    unindex_conversation(store, matched.key, turn.match.id);
    Conversation old = std::move(*take_conversation(store, turn.match.id));
    previous_turn = old.last_seen;
    turn.conversation.id = old.id;
    turn.conversation.key = turn.key;
    turn.conversation.created_at = turn.now;
    turn.conversation.last_seen = turn.now;
    // Only what the kept prefix registered may fold later messages.
    for (auto& [hash, number] : old.dedup.texts) {
      // With c = 4, an entry numbered 2 is kept and one numbered 5 is dropped, since message 5 of
      // the old history is no longer part of what is sent.
      if (number < c) turn.conversation.dedup.texts.emplace(hash, number);
    }
    for (auto& [hash, number] : old.dedup.blocks) {
      if (number < c) turn.conversation.dedup.blocks.emplace(hash, number);
    }
    // Kept apart from the fresh record because reuse_message still takes the first c messages from
    // here.
    turn.old_messages = std::move(old.messages);
  } else {
    turn.plan.cause = std::string(relation_name(relation));
    const char* kind = relation == RelationKind::kExact    ? "none"
                       : relation == RelationKind::kPrefix ? "truncate"
                                                           : "append";
    turn.plan.first_changed = simple_change(c, kind);
    turn.conversation = std::move(*take_conversation(store, turn.match.id));
    previous_turn = turn.conversation.last_seen;
  }
  turn.plan.gap_s = whole_seconds_between(previous_turn, turn.layer.clock.monotonic());
}

// The request's message with the content to send; takes the message over, since each one is
// shaped once and the turn needs it no more.
Json shaped_message(Json& request_message, const StoredMessage& stored, bool with_tool_calls) {
  Json shaped = request_message.is_object() ? std::move(request_message) : Json::object();
  shaped["content"] = stored.content.value();
  if (with_tool_calls && stored.tool_calls) shaped["tool_calls"] = stored.tool_calls->value();
  return shaped;
}

// Gives message i of the common prefix in its stored form. The entry is moved out of the old list,
// so this may run only once for each index.
StoredMessage reuse_message(Turn& turn, std::uint64_t i) {
  // The old list is replaced when the turn is stored back, so its entries can be moved out.
  const bool rewrite = turn.match.relation == RelationKind::kRewrite;
  StoredMessage stored =
      std::move(rewrite ? turn.old_messages[i] : turn.conversation.messages[i]);
  // On exact, prefix and rewrite turns the message is sealed without compressing it again, and
  // sealed content, where there is some, becomes the content to send. Only an append turn can add
  // a breakpoint here.
  if (turn.match.relation != RelationKind::kAppend) {
    stored.sealed = true;
    if (stored.sealed_content) stored.content = *stored.sealed_content;
    return stored;
  }
  std::optional<AppendSeal> seal =
      seal_on_append(turn.conversation, stored, turn.messages[i], i, turn.messages.size(),
                     turn.compressible, turn.layer);
  if (seal) {
    turn.plan.breakpoints.push_back(seal->breakpoint);
    accumulate_compression_outcome(turn.plan.compression, seal->outcome);
  }
  return stored;
}

// Builds the stored form of a message that the matched history does not supply. When loss is
// allowed the result is sealed at once; otherwise it stays unsealed, and a later turn may still
// seal it.
StoredMessage new_message(Turn& turn, std::uint64_t i) {
  const Json& message = turn.messages[i];
  StoredMessage stored;
  stored.key = turn.keys[i];
  stored.role = message_role(message);
  std::optional<Json> content = message_content(message);
  const bool compressible = is_compressible_role(stored.role) && content &&
                            (content->is_string() || content->is_array()) &&
                            turn.layer.compressor != nullptr;
  if (!compressible) {
    // Other roles, and contents that are neither text nor parts, go out as they came.
    stored.content = content ? std::move(*content) : Json();
    stored.sealed = true;
  } else {
    // With 10 messages and a protected tail of 4, compressible is 6: message 5 is compressed with
    // loss allowed and sealed, message 7 without loss and left unsealed. Under the immediate
    // policy both are sealed.
    const bool lossy = turn.layer.seal_policy == SealPolicy::immediate || i < turn.compressible;
    const bool tool = is_tool_role(stored.role);
    CompressionTotals outcome;
    if (content->is_string()) {
      // Plain text is compressed with its message index and the conversation's dedup tables, which
      // carry over from earlier turns; arrays of parts are compressed without them.
      CompressResult r = compress_message_text(
          *turn.layer.compressor, content->get_ref<const std::string&>(), lossy, i,
          turn.conversation.dedup.texts, turn.conversation.dedup.blocks, tool);
      outcome = {r.rule, r.reason, r.chars_before, r.chars_after, r.saved, r.changed};
      stored.content = Json(std::move(r.text));
    } else {
      ContentCompression r = compress_content_value(*content, *turn.layer.compressor, lossy, tool);
      outcome = std::move(r.totals);
      stored.content = std::move(r.parts);
    }
    if (outcome.saved != 0) accumulate_compression_outcome(turn.plan.compression, outcome);
    stored.sealed = lossy;
  }
  if (stored.sealed) stored.sealed_content = stored.content;
  return stored;
}

void finish_estimates(CachePlan& plan, const Json::array_t& shaped, std::uint64_t common) {
  const MessagesTokenEstimates estimates = messages_token_estimates(shaped, common);
  plan.total_tokens_est = estimates.total;
  plan.prefix_tokens_est = estimates.prefix;  // 0 when nothing is kept
  if (plan.total_tokens_est > 0) {
    // Rounds the percentage to one decimal: a prefix of 2 in a total of 3 gives 666.67 per mille,
    // rounded to 667, hence 66.7. A total of 0 skips the division and leaves the share at its
    // default.
    const double permille = static_cast<double>(plan.prefix_tokens_est) * 1000.0 /
                            static_cast<double>(plan.total_tokens_est);
    plan.prefix_share_pct = std::round(permille) / 10.0;
  }
}

}  // namespace

CachePlan empty_cache_plan(const Json& body) {
  CachePlan plan;
  plan.prepared_body = body;
  return plan;
}

std::string conversation_key(const std::string& name_space, const Json& body,
                             const std::string& first_message_key) {
  // Stays empty when "model" is missing or not a string; the key keeps its four separators all the
  // same.
  std::string model;
  auto it = body.find("model");
  if (it != body.end() && it->is_string()) {
    for (char c : it->get_ref<const std::string&>()) {
      // "%" first, so that a model named "a%7Cb" cannot share the key of "a|b".
      if (c == '%') {
        // So "a%7Cb" becomes "a%257Cb", while "a|b" becomes "a%7Cb".
        model += "%25";
      } else if (c == '|') {
        model += "%7C";
      } else {
        model.push_back(c);
      }
    }
  }
  std::string key;
  key.reserve(name_space.size() + model.size() + first_message_key.size() + 2 * 64 + 4);
  key += name_space;
  key.push_back('|');
  key += model;
  key.push_back('|');
  append_tools_fingerprint(key, body);
  key.push_back('|');
  append_system_fingerprint(key, body);
  key.push_back('|');
  key += first_message_key;
  return key;
}

CachePlan shape_prompt_cache(const CacheLayer& layer, const Json& body,
                             const std::string& name_space,
                             const std::vector<std::string>& tail_lines) {
  // The explicit copy is a temporary and so selects the overload that takes the body over; passing
  // body itself would call this function again without end.
  return shape_prompt_cache(layer, Json(body), name_space, tail_lines);
}

CachePlan shape_prompt_cache(const CacheLayer& layer, Json&& body, const std::string& name_space,
                             const std::vector<std::string>& tail_lines) {
  if (!layer.active || !has_messages(body)) {
    CachePlan plan;
    plan.prepared_body = std::move(body);
    return plan;
  }

  // The messages leave the body here; only its other members are read below.
  Turn turn{layer, std::move(body["messages"].get_ref<Json::array_t&>()), {}, {}, 0, {}, {}, {},
            {}, {}};
  std::vector<std::string> tail = tail_lines;
  // Must run before the keys are made, so that a message differing only in its volatile lines
  // keeps its key and still matches.
  turn.plan.volatile_lines_removed = strip_message_lines(layer, turn.messages, tail);
  turn.keys.reserve(turn.messages.size());
  for (const Json& message : turn.messages) turn.keys.push_back(message_key(message));
  turn.key = conversation_key(name_space, body, turn.keys.front());
  const std::uint64_t n = turn.messages.size();
  const std::uint64_t last_n =
      layer.compressor ? read_compressor_settings(*layer.compressor).last_n_messages : 0;
  // The comparison keeps the unsigned subtraction from wrapping: with a tail of 4, 10 messages
  // give 6 and 3 messages give 0.
  turn.compressible = n > last_n ? n - last_n : 0;

  // Stripping and key building need no store and are done before the lock; the steps from here to
  // the return share the store and rely on it not changing between them.
  std::lock_guard lock(layer.store_mutex);
  ConversationStore& store = layer.store;
  turn.now = layer.clock.monotonic();
  const std::int64_t unix_now = layer.clock.unix_seconds();
  evict_expired(store, turn.now, layer.settings.conversation_ttl_s, unix_now);
  evict_over_limit(store, layer.settings.max_conversations, unix_now);
  // Runs before the match, while last_seen still holds the previous turn and the conversation
  // about to be taken is still in the store. It assigns the list, so it must also come before
  // reuse_message appends to it.
  turn.plan.breakpoints = seal_idle_conversations(store, turn.now, layer);
  turn.match = match_conversation(store, turn.key, turn.keys, layer.settings.min_prefix_msgs);
  open_conversation(turn, store);
  Conversation& conversation = turn.conversation;
  if (layer.ttl_auto && conversation.ttl.empty()) conversation.ttl = "1h";

  const std::uint64_t c = turn.match.common;
  Json::array_t shaped;
  shaped.reserve(n + 1);
  std::vector<StoredMessage> stored;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i < c) {
      stored.push_back(reuse_message(turn, i));
      // Moves the request message away, so it must follow reuse_message, which still reads it.
      // Stored tool calls replace those of the request here; a new message keeps its own.
      shaped.push_back(shaped_message(turn.messages[i], stored.back(), true));
    } else {
      stored.push_back(new_message(turn, i));
      shaped.push_back(shaped_message(turn.messages[i], stored.back(), false));
      ++turn.plan.new_messages;
      if (!stored.back().sealed) ++turn.plan.hot_tail;
    }
  }
  // This message is sent but not stored: it is missing from the keys and from plan.total, so the
  // next match does not see it. The token total below does include it.
  if (!tail.empty()) shaped.push_back(tail_message(body, tail));

  CachePlan& plan = turn.plan;
  finish_estimates(plan, shaped, c);
  conversation.message_keys = std::move(turn.keys);
  conversation.messages = std::move(stored);
  conversation.last_seen = turn.now;
  conversation.key = std::move(turn.key);
  conversation.cause = plan.cause;
  conversation.first_changed = plan.first_changed;
  conversation.gap_s = plan.gap_s;
  conversation.prefix_share_pct = plan.prefix_share_pct;

  plan.conversation_id = conversation.id;
  plan.relation = turn.match.relation;
  plan.ttl = layer.ttl_auto ? WriteTtl::one_hour : layer.write_ttl;
  plan.reused = c;
  plan.frozen_prefix = c;
  plan.total = n;
  // Counts idle seals of other conversations as well, since both kinds of seal share the list.
  plan.sealed = plan.breakpoints.size();
  plan.cache_enabled = true;
  // The shaped messages take the place of the client's, every member staying where the
  // client put it.
  plan.prepared_body = std::move(body);
  plan.prepared_body["messages"] = std::move(shaped);
  // A matched conversation has been out of the store since open_conversation, so returning before
  // this call would lose its history.
  put_conversation(store, std::move(conversation));
  // After the store: the budget counts this turn's conversation, which is the newest and stays.
  evict_over_budget(store, unix_now);
  return std::move(turn.plan);
}

}  // namespace tolvane
