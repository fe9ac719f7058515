#pragma once

#include "Platform/Media/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvina::platform {

// Where a picture of one size lands when fitted inside another: scaled by the smaller of the two
// ratios, centred, on even columns and rows with an even size (YUYV pairs and 4:2:0 chroma).
struct FitRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const FitRect&, const FitRect&) = default;
};
FitRect fitRect(std::int32_t sourceWidth, std::int32_t sourceHeight, std::int32_t width, std::int32_t height);

// Draws NV12 or BGRA pictures fitted over black into a packed YUYV image (video range, BT.601), as a
// V4L2 output buffer wants it. Keeps its scratch planes between frames: one owner, one thread.
class YuyvFitter {
 public:
  // Writes the whole `width` x `height` image at `destination` (`stride` bytes per row, `capacity`
  // bytes in all). False, with nothing written, for another pixel format, an odd or empty size, or
  // a destination too small.
  bool fit(const PixelBuffer& source, std::uint8_t* destination, std::size_t capacity, std::int32_t stride,
           std::int32_t width, std::int32_t height);

 private:
  std::vector<std::uint8_t> luma_, chroma_, u_, v_, bgra_;
};

// Fills a YUYV rectangle with black (Y 16, Cb and Cr 128); `width` is even.
void fillYuyvBlack(std::uint8_t* destination, std::int32_t stride, std::int32_t width, std::int32_t height);

}  // namespace orvina::platform
