/*
 * Replaces stored message contents with compressed ones and marks them sealed, so that later turns
 * can repeat the same bytes. seal_idle_conversations goes through the use order and seals
 * conversations that have rested long enough, provided the saving pays for sending the changed
 * tail again; seal_on_append settles a single message of a current request. Both compress text
 * against a copy of the conversation's de-duplication tables and keep that copy only when the
 * result is accepted, so a rejected attempt leaves the tables as they were.
 */
#include "cache/sealing.hpp"

#include <algorithm>

#include "cache/fingerprints.hpp"
#include "common/unicode.hpp"

namespace tolvane {
namespace {

// The index points into the conversation's messages, which must not be added to or removed from
// until the candidates are applied; saved is in characters.
struct IdleCandidate {
  std::size_t index = 0;
  Json content;
  std::uint64_t saved = 0;
};

bool non_empty_text(const Json& content) {
  return content.is_string() && !content.get_ref<const std::string&>().empty();
}

bool non_empty_parts(const Json& content) { return content.is_array() && !content.empty(); }

// One stored message under idle sealing; none when compressing it gives nothing usable.
std::optional<IdleCandidate> idle_candidate(const StoredMessage& message, std::size_t index,
                                            const Compressor& compressor, DedupTables& copies) {
  const bool tool = is_tool_role(message.role);
  // Parsed afresh from the compact text; the string reference below points into this local value.
  const Json content = message.content.value();
  if (non_empty_text(content)) {
    const std::string& text = content.get_ref<const std::string&>();
    CompressResult r =
        compress_message_text(compressor, text, true, index, copies.texts, copies.blocks, tool);
    const std::uint64_t before = char_count(text);
    const std::uint64_t after = char_count(r.text);
    if (after < before && r.text != text) return IdleCandidate{index, Json(r.text), before - after};
    return std::nullopt;
  }
  if (non_empty_parts(content)) {
    // Contents made of parts are compressed without the de-duplication tables: they neither read
    // nor extend them.
    ContentCompression r = compress_content_value(content, compressor, true, tool);
    if (r.parts != content && r.totals.saved != 0) {
      return IdleCandidate{index, std::move(r.parts), r.totals.saved};
    }
  }
  return std::nullopt;
}

// Works in two phases: collect candidates from the first unsealed message on, then apply them all
// or none. An empty result means that the conversation was not touched.
std::vector<SealBreakpoint> seal_one_idle(Conversation& conversation, const CacheLayer& layer) {
  auto& messages = conversation.messages;
  const auto first_open = std::find_if(messages.begin(), messages.end(),
                                       [](const StoredMessage& m) { return !m.sealed; });
  if (first_open == messages.end()) return {};
  const std::size_t f = static_cast<std::size_t>(first_open - messages.begin());

  // Compression extends the de-duplication memories; work on copies until the seal is decided.
  DedupTables copies = conversation.dedup;
  std::vector<IdleCandidate> candidates;
  std::uint64_t saved_chars = 0;
  double saved_tokens = 0.0;
  for (std::size_t i = f; i < messages.size(); ++i) {
    const double before =
        static_cast<double>(estimate_content_tokens(messages[i].content.value()));
    std::optional<IdleCandidate> candidate =
        idle_candidate(messages[i], i, *layer.compressor, copies);
    if (!candidate) continue;
    saved_chars += candidate->saved;
    const double after = static_cast<double>(estimate_content_tokens(candidate->content));
    // Fewer characters can still weigh more tokens, as when eight ASCII letters (2 tokens) become
    // three Chinese characters (3 tokens); such a candidate counts as no saving rather than
    // reducing the others' sum.
    saved_tokens += std::max(0.0, before - after);
    candidates.push_back(std::move(*candidate));
  }
  if (candidates.empty() || saved_chars < layer.seal_min_saved_chars) return {};

  Json::array_t refill_messages;
  for (std::size_t i = f; i < messages.size(); ++i) {
    // Wrapped in an object because the estimate looks only at a message's "content".
    refill_messages.push_back(Json{{"content", messages[i].content.value()}});
  }
  const double refill = static_cast<double>(messages_token_estimate(refill_messages));
  // The saving repeated over the payback turns must cover the tail's estimate. Saving 300 tokens
  // with 4 payback turns gives 1200: enough for a tail of 1000, not for one of 1500.
  if (saved_tokens * static_cast<double>(layer.settings.seal_payback_turns) < refill) return {};

  std::vector<SealBreakpoint> breakpoints;
  for (IdleCandidate& candidate : candidates) {
    StoredMessage& message = messages[candidate.index];
    message.content = candidate.content;
    // Copied from content after the line above, so both hold the same compressed text.
    message.sealed_content = message.content;
    message.sealed = true;
    breakpoints.push_back({"seal", candidate.index, candidate.saved,
                           static_cast<std::uint64_t>(messages.size() - candidate.index)});
  }
  // Kept only now, together with the contents that were compressed against it.
  conversation.dedup = std::move(copies);
  return breakpoints;
}

}  // namespace

bool is_compressible_role(const std::string& role) {
  return role == "system" || role == "user" || role == "tool" || role == "function";
}

bool is_tool_role(const std::string& role) { return role == "tool" || role == "function"; }

std::vector<SealBreakpoint> seal_idle_conversations(ConversationStore& store, MonoTime now,
                                                    const CacheLayer& layer) {
  if (layer.seal_policy != SealPolicy::on_idle || !layer.compressor) return {};
  const auto idle_limit = std::chrono::seconds(layer.settings.seal_idle_s);
  std::vector<SealBreakpoint> breakpoints;
  // The idle conversations are at the front of the use order (see evict_expired). One that
  // was looked at and did not change since would seal no differently: skipped.
  for (LruEntry& entry : store.lru) {
    if (entry.idle_checked) continue;
    Conversation* conversation = find_conversation(store, entry.id);
    // take_conversation leaves the id in the use order, so an entry may have no stored
    // conversation at the moment. It is passed over without being marked as checked.
    if (conversation == nullptr) continue;
    const MonoTime seen = conversation->last_seen;
    // A last_seen later than now counts as no idle time instead of a negative one.
    const auto idle = now > seen ? now - seen : std::chrono::steady_clock::duration::zero();
    // last_seen grows along the list, so everything after this entry has rested for less time.
    // With a limit of 300 s and idle times of 900, 400 and 120 s, the walk stops at the third.
    if (idle < idle_limit) break;
    std::vector<SealBreakpoint> sealed = seal_one_idle(*conversation, layer);
    if (sealed.empty()) {
      entry.idle_checked = true;
      continue;
    }
    // The contents shrank, so the conversation's size has to be counted again for the store's
    // memory budget.
    conversation_changed(store, *conversation);
    breakpoints.insert(breakpoints.end(), sealed.begin(), sealed.end());
  }
  return breakpoints;
}

// Returns a value only when compression was accepted. An empty result can mean either that the
// message was left open or that it was sealed with its content unchanged; stored.sealed tells the
// two apart.
std::optional<AppendSeal> seal_on_append(Conversation& conversation, StoredMessage& stored,
                                         const Json& request_message, std::uint64_t index,
                                         std::uint64_t message_count,
                                         std::uint64_t compressible_count,
                                         const CacheLayer& layer) {
  const bool policy_seals = layer.seal_policy == SealPolicy::immediate ||
                            layer.seal_policy == SealPolicy::on_exit_guard;
  if (stored.sealed || index >= compressible_count || !policy_seals) return std::nullopt;

  Json base = stored.sealed_content ? stored.sealed_content->value() : stored.content.value();
  const std::string role = message_role(request_message);
  std::optional<Json> accepted;
  CompressionTotals outcome;
  std::uint64_t saved = 0;
  if (is_compressible_role(role) && layer.compressor) {
    const bool tool = is_tool_role(role);
    if (base.is_string()) {
      const std::string& text = base.get_ref<const std::string&>();
      // Text below the minimum saving is discarded along with this copy.
      DedupTables copies = conversation.dedup;
      CompressResult r = compress_message_text(*layer.compressor, text, true, index,
                                               copies.texts, copies.blocks, tool);
      const std::uint64_t before = char_count(text);
      const std::uint64_t after = char_count(r.text);
      saved = before > after ? before - after : 0;
      if (r.text != text && saved >= layer.seal_min_saved_chars) {
        conversation.dedup = std::move(copies);
        // "normalize" stands in when the text changed but the compressor named no rule.
        outcome = {r.rule.empty() ? "normalize" : r.rule, SkipReason::none, before, after, saved, true};
        accepted = Json(std::move(r.text));
      }
    } else if (base.is_array()) {
      ContentCompression r = compress_content_value(base, *layer.compressor, true, tool);
      if (r.parts != base && r.totals.saved >= layer.seal_min_saved_chars) {
        saved = r.totals.saved;
        outcome = {r.totals.rule.empty() ? "normalize" : r.totals.rule, SkipReason::none,
                   r.totals.chars_before, r.totals.chars_after, r.totals.saved, true};
        accepted = std::move(r.parts);
      }
    }
  }
  // Sealed even when nothing was accepted: the uncompressed content is then fixed, and the early
  // return above keeps later calls from trying again.
  stored.sealed = true;
  stored.content = accepted ? *accepted : base;
  stored.sealed_content = stored.content;
  if (!accepted) return std::nullopt;
  // Guards the unsigned subtraction, which would wrap if index lay beyond message_count; 12
  // messages and index 9 give 3.
  const std::uint64_t refill = message_count > index ? message_count - index : 0;
  return AppendSeal{{"seal", index, saved, refill}, std::move(outcome)};
}

}  // namespace tolvane
