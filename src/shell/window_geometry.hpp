#pragma once
// The main window's sizes: 520 x 720 client pixels and a 400 x 720 minimum at scale 1, scaled
// by the display's scale factor (which stands where a DPI over 96 would).
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

struct PixelSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

inline constexpr PixelSize kMainClientSize{520, 720};
inline constexpr PixelSize kMainMinimumSize{400, 720};

// The size times the scale (a scale that is not positive counts as 1), each rounded to the
// nearest pixel and saturated to the 32-bit range.
PixelSize scale_size(PixelSize size, double scale);

// The DPI a scale stands for (96 x scale, rounded).
int dpi_of_scale(double scale);

// "{w}x{h}", or "无" for a size without area (either side below 1).
std::string describe_client_size(std::optional<PixelSize> size);

}  // namespace tolvane
