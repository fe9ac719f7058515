/*
 * Reads back a number drawn as a row of light and dark cells along the bottom of an RGBA picture.
 * The first two cells give the picture's own white and black levels, and the cells after them hold
 * the bits, highest first. Each cell's brightness is averaged over a few pixels around its centre.
 */
#include "OrvinaQuvaVideo/Support/NumberStrip.h"

#include "Platform/Media/SyntheticCamera.h"

#include <algorithm>
#include <cstdlib>

namespace orvina::testing {

namespace {

int lumaAt(const std::uint8_t* rgba, std::int32_t stride, std::int32_t x, std::int32_t y) {
  const std::uint8_t* pixel = rgba + std::int64_t(y) * stride + std::int64_t(x) * 4;
  return (299 * pixel[0] + 587 * pixel[1] + 114 * pixel[2]) / 1000;
}

}  // namespace

std::optional<std::uint32_t> readNumberStrip(const std::uint8_t* rgba, std::int32_t width, std::int32_t height,
                                             std::int32_t stride) {
  const std::int32_t stripHeight = std::max(height / 10, 2);
  // The middle of the strip, so blurred edges count least: height 720 gives a strip of 72 and row
  // 683.
  const std::int32_t row = height - stripHeight / 2 - 1;
  const auto cellLuma = [&](int cell) {
    const std::int32_t centre = std::int32_t((std::int64_t(2 * cell + 1) * width) / (2 * platform::kNumberStripCells));
    const std::int32_t reach = std::max(1, width / (platform::kNumberStripCells * 6));
    int sum = 0;
    int count = 0;
    for (std::int32_t x = std::max(0, centre - reach); x <= std::min(width - 1, centre + reach); ++x) {
      sum += lumaAt(rgba, stride, x, row);
      ++count;
    }
    return sum / std::max(count, 1);
  };
  if (height < 8 || width < platform::kNumberStripCells * 2) return std::nullopt;
  const int white = cellLuma(0);
  const int black = cellLuma(1);
  if (std::abs(white - black) < 80) return std::nullopt;
  std::uint32_t number = 0;
  for (int bit = 0; bit < platform::kNumberStripBits; ++bit) {
    const int luma = cellLuma(bit + 2);
    // With white 200 and black 40, a luma of 130 is 70 and 90 away and reads as 1; a tie reads as
    // 0.
    number = number << 1 | (std::abs(luma - white) < std::abs(luma - black) ? 1u : 0u);
  }
  return number;
}

}  // namespace orvina::testing
