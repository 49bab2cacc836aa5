// The rule compressor with arbitrary settings and text: counts anywhere in the 64-bit range,
// both as a configuration gives them (bounded where the compressor is built) and as they
// stand when set in place, over messages that share text with each other.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compress/compressor.hpp"
#include "compress/lossy.hpp"
#include "compress/text_compress.hpp"
#include "config/config.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace tolvane;
using tolvane::fuzz::FuzzInput;
using tolvane::fuzz::require;

// The order of the reads is the input's layout: a new or moved read shifts the meaning of each
// byte after it, and so what a kept input tests.
CompressionCfg section_from(FuzzInput& input) {
  CompressionCfg c;
  static const char* const kScopes[] = {"tool_output_only", "all_long_text", "any"};
  c.scope = kScopes[input.byte() % 3];
  // A count takes one byte or nine. For example 0x20 gives 32, 0xE1 gives 2^64 - 2, and 0xF0 or
  // above takes the next eight bytes as the value.
  c.threshold_lines = input.count();
  c.threshold_chars = input.count();
  c.min_saved_chars = input.count();
  c.list_head = input.count();
  c.list_tail = input.count();
  c.list_budget_chars = input.count();
  c.lossless_min_saved_chars = input.count();
  c.last_n_messages = input.count();
  c.dedup.min_chars = input.count();
  c.dedup.block_min_lines = input.count();
  // Negated because spent input reads as zero: a short input still runs with compression, the
  // lossless step and dedup switched on.
  c.enabled = !input.flag();
  c.lossless = !input.flag();
  c.code_guard = input.flag();
  c.dedup.enabled = !input.flag();
  return c;
}

// Messages are the text cut at record separators (0x1E), at most eight.
std::vector<std::string_view> messages_of(std::string_view text) {
  std::vector<std::string_view> messages;
  // Stops at seven so that the push after the loop makes the eighth. Separators beyond that stay
  // inside the last message, and empty text still gives one empty message.
  while (messages.size() < 7) {
    const std::size_t cut = text.find('\x1e');
    if (cut == std::string_view::npos) break;
    messages.push_back(text.substr(0, cut));
    text.remove_prefix(cut + 1);
  }
  messages.push_back(text);
  return messages;
}

// The dedup tables live for one call: later messages meet the texts of earlier ones, while the
// second pass over the same messages starts with empty tables.
void compress_all(const Compressor& compressor, const std::vector<std::string_view>& messages,
                  bool tool_output) {
  DedupTables tables;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The last two messages are spared lossy treatment unless they are tool output: of five,
    // indexes 0 to 2 are lossy. Adding to i avoids the wrap that size() - 2 would give for a
    // single message.
    const bool lossy = i + 2 < messages.size() || tool_output;
    CompressResult r = compress_message_text(compressor, messages[i], lossy, i, tables.texts,
                                             tables.blocks, tool_output);
    // A change must be reported exactly when something was saved, and a changed message must not
    // have grown.
    require(r.changed == (r.saved > 0));
    require(r.chars_before >= r.chars_after || !r.changed);
    (void)decide_lossy_compression(compressor, messages[i], tool_output);
  }
  Json parts = Json::array();
  for (std::string_view message : messages) {
    parts.push_back(Json{{"type", "text"}, {"text", std::string(message)}});
  }
  ContentCompression content = compress_content_value(parts, compressor, true, tool_output);
  // Parts may shrink but not vanish or multiply.
  require(content.parts.size() == parts.size());
}

}  // namespace

// Settings are read first and rest() last, since whatever is left becomes the message text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  Config config;
  config.compression = section_from(input);
  config.rules.use_seed = input.flag();
  CustomRule rule;
  rule.name = "fuzz";
  // Both patterns are fixed; the input varies just the rule's counts.
  rule.trigger = "(?m)^[a-z]";
  rule.strip = "^\\s*$";
  rule.keep_first_n = input.count();
  rule.keep_last_n = input.count();
  rule.max_body_lines = input.count();
  rule.min_lines = input.count();
  config.rules.custom = {rule};
  const bool tool_output = input.flag();
  const std::vector<std::string_view> messages = messages_of(input.rest());

  CompressorHandle compressor = build_compressor(config);
  compress_all(*compressor, messages, tool_output);

  // The same values set in place, past the bounds a configuration gets.
  const CompressionCfg& c = config.compression;
  // Starts from the built settings, so whatever is not overwritten below keeps its built value.
  CompressorSettings raw = read_compressor_settings(*compressor);
  raw.threshold_lines = c.threshold_lines;
  raw.threshold_chars = c.threshold_chars;
  raw.min_saved_chars = c.min_saved_chars;
  raw.list_head = c.list_head;
  raw.list_tail = c.list_tail;
  raw.list_budget_chars = c.list_budget_chars;
  raw.lossless_min_saved_chars = c.lossless_min_saved_chars;
  raw.last_n_messages = c.last_n_messages;
  raw.dedup_min_chars = c.dedup.min_chars;
  // The one floor kept in this pass: 0 and 1 become 2, larger values stand.
  raw.dedup_block_min_lines = std::max<std::uint64_t>(c.dedup.block_min_lines, 2);
  compressor->replace_settings(raw);
  compress_all(*compressor, messages, tool_output);
  return 0;
}
