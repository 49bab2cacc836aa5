#pragma once
// Choosing an image of an ICO file for a pixel size, and the icon bytes the program uses: the
// user's custom icon file when it is usable, else the built-in icon.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane {

struct IcoEntry {
  int width = 0;  // pixels; a width byte of 0 means 256
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
  bool operator==(const IcoEntry&) const = default;
};

// The usable entry with the smallest score for `requested` pixels: w - r when w >= r, else
// 2 (r - w) + 64, so a larger image is preferred; the first wins ties. Entries are 16 bytes
// from offset 6; one whose bytes lie outside the data ends the scan; an entry of size 0 or
// whose image lies outside the data is passed over. Nothing for fewer than 6 bytes or a count
// of 0.
std::optional<IcoEntry> select_ico_entry(std::string_view ico, int requested);

// The chosen image alone as a one-image ICO file (for image loaders that read ICO files).
std::string single_image_ico(std::string_view ico, const IcoEntry& entry);

// The built-in icon: an ICO file of the program's own artwork (16, 32, 48 and 256 pixels).
std::string_view builtin_icon_bytes();

// The custom icon file's bytes when it can be read and has at least 7 bytes; else nothing.
std::optional<std::string> read_custom_icon_bytes(const std::string& path);

}  // namespace tolvane
