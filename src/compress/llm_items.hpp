#pragma once
// Reading and writing texts at their places inside the items of a request (chat messages,
// tool-result blocks, Responses output items). Pure functions over JSON values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.hpp"

namespace tolvane {

// Where a text sits inside one item.
struct TextSlot {
  enum class Kind { content, content_part, block_content, block_part, output, output_part };
  Kind kind = Kind::content;
  std::size_t block = 0;  // block content, block part
  std::size_t part = 0;   // content part, block part, output part

  static TextSlot content() { return {}; }
  static TextSlot content_part(std::size_t part) { return {Kind::content_part, 0, part}; }
  static TextSlot block_content(std::size_t block) { return {Kind::block_content, block, 0}; }
  static TextSlot block_part(std::size_t block, std::size_t part) { return {Kind::block_part, block, part}; }
  static TextSlot output() { return {Kind::output, 0, 0}; }
  static TextSlot output_part(std::size_t part) { return {Kind::output_part, 0, part}; }
  bool operator==(const TextSlot&) const = default;
};

// Character totals of the texts replaced in one request.
struct ReplaceTotals {
  std::uint64_t chars_before = 0;
  std::uint64_t chars_after = 0;
};

// The readable text of a message's "content": a string as it is, the "text" members of an
// array joined with "\n"; none otherwise.
std::optional<std::string> content_text(const Json& message);
// The "type" of an object when it is a string, else "".
std::string block_type(const Json& value);
bool has_tool_calls(const Json& item);
bool has_tool_result_blocks(const Json& message);

// The string at the slot, or "" when the path is missing or holds no string.
std::string output_item_text(const Json& item, const TextSlot& slot);
// Writes `new_text` at the slot when it is shorter than `old_text` and the path exists, and
// adds both character counts to the totals once the write reads back.
void replace_item_text(std::vector<Json>& items, std::size_t index, const TextSlot& slot, std::string_view old_text,
                       std::string_view new_text, ReplaceTotals& totals);

}  // namespace tolvane
