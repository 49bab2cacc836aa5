#pragma once
// Takes typed values off the front of a fuzzer's input; once the bytes run out every value is
// zero. The rest of the input is left for the target's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tolvane::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : bytes_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return value;
  }

  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
    return value;
  }

  // A count as settings hold them: mostly small, sometimes anywhere in the 64-bit range, so
  // that both ordinary behaviour and the bounds are reached.
  std::uint64_t count() {
    const std::uint8_t pick = byte();
    if (pick >= 0xF0) return u64();
    if (pick >= 0xE0) return ~std::uint64_t{0} - (pick & 0x0F);
    return pick;
  }

  bool flag() { return (byte() & 1) != 0; }

  std::string_view rest() const { return bytes_; }

 private:
  std::string_view bytes_;
};

// Stops the run where an invariant fails; the fuzzer keeps the input as a reproducer.
inline void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace tolvane::fuzz
