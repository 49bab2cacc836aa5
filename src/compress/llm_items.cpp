/*
 * Resolves a slot to a place inside a JSON item, then reads or replaces the text there. Both
 * directions go through slot_target, so they agree on which member a slot means. A missing or
 * wrongly typed step on the way gives an empty result when reading and leaves item and totals
 * untouched when writing.
 */
#include "compress/llm_items.hpp"

#include "common/unicode.hpp"

namespace tolvane {

namespace {

// The object at index `i` of the array member `name` of `object`, or null.
const Json* element_of(const Json& object, const char* name, std::size_t i) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_array() || i >= it->size()) return nullptr;
  return &(*it)[i];
}

Json* element_of(Json& object, const char* name, std::size_t i) {
  // Casting const away is sound because this overload was given a mutable object.
  return const_cast<Json*>(element_of(static_cast<const Json&>(object), name, i));
}

// The object that holds the slot's final member, and that member's name.
template <typename J>
std::pair<J*, const char*> slot_target(J& item, const TextSlot& slot) {
  using K = TextSlot::Kind;
  J* holder = nullptr;
  const char* member = "text";
  switch (slot.kind) {
    case K::content:
      holder = &item;
      member = "content";
      break;
    case K::content_part:
      holder = element_of(item, "content", slot.part);
      break;
    case K::block_content:
      holder = element_of(item, "content", slot.block);
      member = "content";
      break;
    case K::block_part:
      // Two steps down: block 2 with part 1 leads to content[2].content[1], whose "text" is then
      // the target.
      if (J* block = element_of(item, "content", slot.block)) holder = element_of(*block, "content", slot.part);
      break;
    case K::output:
      holder = &item;
      member = "output";
      break;
    case K::output_part:
      holder = element_of(item, "output", slot.part);
      break;
  }
  // An array element can be a bare string or number; nulling it here lets the callers look up or
  // assign a member by name without testing the type again.
  if (holder != nullptr && !holder->is_object()) holder = nullptr;
  return {holder, member};
}

bool content_has_type(const Json& item, std::string_view type) {
  if (!item.is_object()) return false;
  auto content = item.find("content");
  if (content == item.end() || !content->is_array()) return false;
  for (const Json& block : *content) {
    if (block_type(block) == type) return true;
  }
  return false;
}

}  // namespace

// Elements without a string "text" are skipped: text "a", an image and text "b" give two joined
// lines. An array with no such element gives none, but an empty string is still a text.
std::optional<std::string> content_text(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto content = message.find("content");
  if (content == message.end()) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Json& element : *content) {
    if (!element.is_object()) continue;
    auto text = element.find("text");
    if (text != element.end() && text->is_string()) texts.push_back(text->get<std::string>());
  }
  if (texts.empty()) return std::nullopt;
  return join_texts(texts, "\n");
}

std::string block_type(const Json& value) {
  if (!value.is_object()) return "";
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return "";
  return type->get<std::string>();
}

bool has_tool_calls(const Json& item) {
  if (!item.is_object()) return false;
  // An empty array counts too.
  if (auto calls = item.find("tool_calls"); calls != item.end() && calls->is_array()) return true;
  if (block_type(item) == "function_call" && item.contains("arguments")) return true;
  return content_has_type(item, "tool_use");
}

bool has_tool_result_blocks(const Json& message) { return content_has_type(message, "tool_result"); }

std::string output_item_text(const Json& item, const TextSlot& slot) {
  auto [holder, member] = slot_target(item, slot);
  if (holder == nullptr) return "";
  auto it = holder->find(member);
  if (it == holder->end() || !it->is_string()) return "";
  return it->template get<std::string>();
}

// The old text is only measured, not compared with what the slot holds, so the caller must pass
// the slot's current text for the totals to be true.
void replace_item_text(std::vector<Json>& items, std::size_t index, const TextSlot& slot, std::string_view old_text,
                       std::string_view new_text, ReplaceTotals& totals) {
  const std::size_t old_chars = char_count(old_text);
  const std::size_t new_chars = char_count(new_text);
  // Lengths are in characters, and equal length also changes nothing: 1000 replaced by 300 adds
  // 1000 and 300 to the totals, 1000 replaced by 1000 adds nothing.
  if (new_chars >= old_chars || index >= items.size()) return;
  auto [holder, member] = slot_target(items[index], slot);
  if (holder == nullptr) return;
  (*holder)[member] = std::string(new_text);
  if (output_item_text(items[index], slot) != new_text) return;
  totals.chars_before += old_chars;
  totals.chars_after += new_chars;
}

}  // namespace tolvane
