#pragma once
// The compiled cache settings of the service or of one model engine, with the conversation
// store they own. Everything but the store is fixed once compiled; the store sits behind
// `store_mutex`, held for the whole shaping of one request (shaping.hpp).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cache_clock.hpp"
#include "cache/conversation_store.hpp"
#include "common/json_writer.hpp"
#include "common/regex.hpp"
#include "compress/compressor.hpp"
#include "config/config.hpp"
#include "config/write_ttl.hpp"

namespace tolvane {

// How much the layer shapes: fully (max_hit), with the seal threshold taken from the
// compression settings (balanced), or not at all (off).
enum class CacheMode { max_hit, balanced, off };
// When stored history is sealed (compressed for good).
enum class SealPolicy { off, on_idle, immediate, on_exit_guard };
// What the volatile-line filter does with a line it finds: nothing (off), drop it (strip), or
// drop it and carry it to the end of the request (tail).
enum class VolatileMode { off, strip, tail };
// When a chat request gets a prompt_cache_key: never, when the upstream looks like one that
// uses it (automatic), or always.
enum class PromptKeyHint { off, automatic, always };

// The setting's own text of a policy ("off", "on_idle", "immediate", "on_exit_guard").
std::string_view seal_policy_name(SealPolicy policy);

struct CacheLayer {
  // The settings as compiled: the texts as configured ("max_hit", ...), the durations and
  // counts within their lower bounds. What is read from a text is in the fields below.
  CacheCfg settings;
  bool active = true;
  SealPolicy seal_policy = SealPolicy::off;
  VolatileMode volatile_mode = VolatileMode::strip;
  PromptKeyHint prompt_key_hint = PromptKeyHint::automatic;
  WriteTtl write_ttl = WriteTtl::five_minutes;  // of the Anthropic ttl when it is not "auto"
  bool ttl_auto = true;
  std::uint64_t seal_min_saved_chars = 2000;  // derived from the mode when not set
  std::vector<Regex> volatile_patterns;  // the built-ins, then the valid user patterns
  CompressorHandle compressor;
  CacheClock clock = CacheClock::system();

  // The only mutable part. Guarded by store_mutex; see conversation_store.hpp.
  mutable std::mutex store_mutex;
  mutable ConversationStore store;
};

// Shared by the service state and each model engine; released by its last holder.
using CacheLayerHandle = std::shared_ptr<CacheLayer>;

// The 11 built-in volatile-line patterns, in order.
const std::vector<std::string>& builtin_volatile_patterns();

// Reads a seal_policy setting (trimmed, lower-cased; "none", "never" and "" mean "off"); a
// value outside the known ones is logged as WARNING and becomes off.
SealPolicy normalize_seal_policy(const std::string& setting);

// Reads a cache mode setting, compared exactly: "off" and "balanced" are theirs, every other
// text (the default "max_hit" included) is full shaping.
CacheMode cache_mode_from(const std::string& setting);

// Reads a volatile mode setting: "off", "none" and "" disable the filter, "tail" carries the
// lines to the end, any other text strips them.
VolatileMode volatile_mode_from(const std::string& setting);

// Reads provider_hint, trimmed: "off", "none" and "" never write a key, "auto" writes it for
// upstreams that look like they use it, any other text always.
PromptKeyHint prompt_key_hint_from(std::string_view setting);

// Compiles `settings` (a model's overrides already applied) with its compressor and the
// compression section's min_saved_chars. Never fails: problems are logged and defaulted.
CacheLayerHandle compile_cache_layer(const CacheCfg& settings, CompressorHandle compressor,
                                     std::uint64_t min_saved_chars,
                                     CacheClock clock = CacheClock::system());

struct StripOutcome {
  std::string text;
  std::uint64_t removed = 0;
};

// Drops every line (split at "\n") that a volatile pattern finds; when `collect` is given,
// each dropped line, trimmed and not empty, is appended to it. No removal returns the text
// byte-identical.
StripOutcome strip_volatile_lines(const CacheLayer& layer, const std::string& text,
                                  std::vector<std::string>* collect);

// True when the volatile mode filters and there are patterns.
bool volatile_filter_on(const CacheLayer& layer);

// Strips volatile lines in place from a message content or top-level field: a string, or the
// "text" of its parts of type "text" (other members and other shapes left alone). Returns the
// number of lines removed; `collect` as for strip_volatile_lines.
std::uint64_t strip_volatile_content(const CacheLayer& layer, Json& content,
                                     std::vector<std::string>* collect);

struct StrippedField {
  Json body;
  std::uint64_t removed = 0;
  std::vector<std::string> lines;  // only in volatile mode "tail"
};

// Removes volatile lines from one top-level field ("system" or "instructions"): a string, or
// the "text" of its parts of type "text" (other members such as cache_control kept). Does not
// look at the layer's active flag. Takes the body over (callers move it in) and hands it back
// in the result.
StrippedField strip_volatile_field(const CacheLayer& layer, Json body,
                                   const std::string& field);

// Number of stored conversations.
std::uint64_t conversation_count(const CacheLayer& layer);

// (message index in the body, new value) pairs.
using IndexedValues = std::vector<std::pair<std::uint64_t, Json>>;

// After model-assisted extraction changed what went upstream: under the store lock, replaces
// the stored content (and a sealed message's sealed content) and records new "tool_calls" of
// the conversation `conversation_id`, so that its next turn compares equal with what was
// really sent. Indices at or past the stored message count, an empty id and an unknown id
// change nothing.
void write_back_compressed(const CacheLayer& layer, const std::string& conversation_id,
                           const IndexedValues& contents, const IndexedValues& tool_calls);

}  // namespace tolvane
