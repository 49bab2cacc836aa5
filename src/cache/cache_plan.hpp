#pragma once
// The result of shaping one request: what shaping did to the body and why.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cache/conversation_match.hpp"
#include "cache/sealing.hpp"
#include "common/json_writer.hpp"
#include "config/write_ttl.hpp"
#include "compress/text_compress.hpp"

namespace tolvane {

struct CachePlan {
  CompressionTotals compression;  // what shaping's own compression did this turn
  std::string conversation_id;    // 16 hexadecimal digits, "" when none
  std::optional<RelationKind> relation;  // none when the layer did not shape the request
  std::vector<SealBreakpoint> breakpoints;  // idle seals first, then seals on append
  std::string cause;                        // cause id of the turn, "" when none
  std::optional<WriteTtl> ttl;  // Anthropic cache ttl of the turn; none: the request's setting
  std::optional<Json> first_changed;
  std::uint64_t reused = 0;         // leading messages taken over from the store
  std::uint64_t new_messages = 0;   // messages at or after the reused prefix
  std::uint64_t frozen_prefix = 0;  // equal to reused
  std::uint64_t total = 0;          // messages of the request
  std::uint64_t sealed = 0;         // number of breakpoints
  std::uint64_t hot_tail = 0;       // new messages stored unsealed
  std::uint64_t volatile_lines_removed = 0;
  double prefix_share_pct = 0.0;  // the expected hit rate, percent with one decimal
  std::uint64_t prefix_tokens_est = 0;
  std::uint64_t total_tokens_est = 0;
  std::uint64_t gap_s = 0;
  bool cache_enabled = false;         // false when shaping left the body unchanged
  bool breakpoints_injected = false;  // set by body preparation, never by shaping
  bool responses_key = false;         // set by body preparation, never by shaping
  Json prepared_body;

  // The relation as answers, headers and logs show it: "new", "exact", ... or "".
  std::string_view relation_text() const { return relation ? relation_name(*relation) : ""; }
};

// The plan for a body that shaping leaves alone: everything empty, the body copied.
CachePlan empty_cache_plan(const Json& body);

}  // namespace tolvane
