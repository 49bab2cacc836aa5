// The Anthropic-to-chat request conversion takes any JSON value without throwing, and what it
// gives can always be written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_writer.hpp"
#include "fuzz_input.hpp"
#include "pipeline/anthropic_to_chat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = tolvane::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  const tolvane::Json chat = tolvane::anthropic_to_chat_request(parsed.value());
  const std::string text = tolvane::write_json(chat);
  tolvane::fuzz::require(tolvane::parse_json(text).ok());
  return 0;
}
