#pragma once
// Room to build a short-lived text in (a key to hash, a size to measure) without a string of
// its own on every request.
#include <cstddef>
#include <string>

namespace tolvane {

// A per-thread text, emptied; it keeps its room between uses unless a use made it large.
// Each caller names its own `Slot` type, so two uses that nest never share one text.
template <class Slot>
std::string& scratch_text() {
  thread_local std::string text;
  constexpr std::size_t kKeptRoom = 64 * 1024;
  if (text.capacity() > kKeptRoom) std::string().swap(text);
  text.clear();
  return text;
}

}  // namespace tolvane
