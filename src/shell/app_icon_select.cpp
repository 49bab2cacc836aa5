/*
 * Walks the little-endian directory of an ICO file held in memory, picks one image by its width
 * and repacks it as a file of its own. The entry that a selection returns is the key the repacking
 * searches for, so both calls need the same bytes. Image data is copied as it stands, never
 * decoded.
 */
#include "shell/app_icon_select.hpp"

#include <fstream>
#include <iterator>
#include <limits>

namespace tolvane {
namespace {

// The caller checks that both bytes exist. The casts to unsigned keep a byte of 0x80 or more from
// sign-extending into the upper bits.
std::uint32_t read_u16(std::string_view data, std::size_t at) {
  return static_cast<std::uint8_t>(data[at]) | (static_cast<std::uint8_t>(data[at + 1]) << 8);
}

std::uint32_t read_u32(std::string_view data, std::size_t at) {
  return read_u16(data, at) | (read_u16(data, at + 2) << 16);
}

void put_u16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put_u32(std::string& out, std::uint32_t value) {
  put_u16(out, value & 0xFFFF);
  put_u16(out, value >> 16);
}

}  // namespace

std::optional<IcoEntry> select_ico_entry(std::string_view ico, int requested) {
  if (ico.size() < 6) return std::nullopt;
  const std::uint32_t count = read_u16(ico, 4);
  std::optional<IcoEntry> best;
  long best_score = std::numeric_limits<long>::max();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * static_cast<std::size_t>(i);
    if (at + 16 > ico.size()) break;
    IcoEntry entry;
    entry.width = static_cast<std::uint8_t>(ico[at]) == 0 ? 256 : static_cast<std::uint8_t>(ico[at]);
    entry.size = read_u32(ico, at + 8);
    entry.offset = read_u32(ico, at + 12);
    // Summed in 64 bits so that an offset near the top cannot wrap into range.
    if (entry.size == 0 ||
        static_cast<std::uint64_t>(entry.offset) + entry.size > ico.size())
      continue;
    const long w = entry.width;
    const long r = requested;
    // For 32 pixels a width of 48 scores 16 and one of 24 scores 2 * 8 + 64 = 80, but 256 scores
    // 224, so a far larger image still loses to a slightly smaller one.
    const long score = w >= r ? w - r : 2 * (r - w) + 64;
    if (score < best_score) {
      best_score = score;
      best = entry;
    }
  }
  return best;
}

std::string single_image_ico(std::string_view ico, const IcoEntry& entry) {
  std::string out;
  put_u16(out, 0);
  put_u16(out, 1);
  put_u16(out, 1);
  // The directory entry of the chosen image, copied, with the offset of its new place.
  for (std::uint32_t i = 0; i < read_u16(ico, 4); ++i) {
    const std::size_t e = 6 + 16 * static_cast<std::size_t>(i);
    if (e + 16 > ico.size()) break;
    // An IcoEntry carries no index, so offset and size together identify its directory entry.
    if (read_u32(ico, e + 12) == entry.offset && read_u32(ico, e + 8) == entry.size) {
      out.append(ico.substr(e, 12));
      break;
    }
  }
  // The 6-byte header and the 12 copied bytes make 18; any other length means no entry matched,
  // and the result is empty.
  if (out.size() != 18) return {};
  // The image follows the 18 bytes so far and this 4-byte offset field, hence 22.
  put_u32(out, 22);
  out.append(ico.substr(entry.offset, entry.size));
  return out;
}

std::optional<std::string> read_custom_icon_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.size() < 7) return std::nullopt;
  return bytes;
}

}  // namespace tolvane
