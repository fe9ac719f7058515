#pragma once

#include "Platform/Media/PixelBuffer.h"

#include <cstdint>

namespace orvina::benchmarks {

// A packed picture whose every plane holds a diagonal byte gradient, so that converters and
// scalers see varied input.
inline platform::PixelBuffer gradientPicture(platform::PixelFormat format, std::int32_t width, std::int32_t height) {
  platform::MutablePixelBuffer picture(format, width, height);
  for (int i = 0; i < picture.planeCount(); ++i) {
    auto plane = picture.plane(i);
    for (std::int64_t y = 0; y < plane.height; ++y) {
      for (std::int64_t x = 0; x < plane.bytesPerRow; ++x) plane.data[y * plane.bytesPerRow + x] = std::uint8_t(x * 7 + y * 3);
    }
  }
  return std::move(picture).freeze();
}

}  // namespace orvina::benchmarks
