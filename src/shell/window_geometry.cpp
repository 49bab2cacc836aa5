/*
 * Turns sizes at scale 1 into pixels and a scale into a DPI, rounding and saturating each side of
 * a size on its own.
 */
#include "shell/window_geometry.hpp"

#include <cmath>
#include <limits>

namespace tolvane {
namespace {

std::int32_t scaled(std::int32_t value, double scale) {
  const double result = std::round(static_cast<double>(value) * scale);
  // The negated test also catches NaN (0 times infinity), since casting NaN or an out-of-range
  // double to an integer is undefined.
  if (!(result < static_cast<double>(std::numeric_limits<std::int32_t>::max())))
    return std::numeric_limits<std::int32_t>::max();
  if (!(result > static_cast<double>(std::numeric_limits<std::int32_t>::min())))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(result);
}

}  // namespace

PixelSize scale_size(PixelSize size, double scale) {
  if (!(scale > 0)) scale = 1;
  return PixelSize{scaled(size.width, scale), scaled(size.height, scale)};
}

int dpi_of_scale(double scale) {
  // NaN fails this comparison too and counts as 1; scale 1.25 gives 120.
  if (!(scale > 0)) scale = 1;
  return static_cast<int>(std::lround(96.0 * scale));
}

std::string describe_client_size(std::optional<PixelSize> size) {
  if (!size || size->width < 1 || size->height < 1) return "无";
  return std::to_string(size->width) + "x" + std::to_string(size->height);
}

}  // namespace tolvane
