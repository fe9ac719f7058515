/*
 * Scales a picture to fit a packed YUYV image and paints the uncovered borders black. fit()
 * validates its input, asks fitRect() for the target rectangle, scales into scratch planes, lets
 * libyuv pack the result straight into the destination, then fills the bars. The even coordinates
 * from fitRect() are what keep each write on a whole two-pixel group.
 */
#include "Platform/Media/YuyvFit.h"

#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <libyuv/scale_uv.h>

#include <algorithm>
#include <cmath>

namespace orvina::platform {

namespace {

// Truncates, then clears the lowest bit: 1029 becomes 1028. The floor of 2 keeps a very thin
// picture at least one pixel pair wide.
std::int32_t evenDown(double value) { return std::max<std::int32_t>(2, std::int32_t(value) & ~1); }

}  // namespace

// For 640x480 in 1280x720 the ratios are 2 and 1.5, so the picture becomes 960x720 at x 160, y 0.
// Source sizes must not be zero, as they are divisors.
FitRect fitRect(std::int32_t sourceWidth, std::int32_t sourceHeight, std::int32_t width, std::int32_t height) {
  const double scale = std::min(double(width) / sourceWidth, double(height) / sourceHeight);
  FitRect rect;
  rect.width = std::min(width, evenDown(std::round(sourceWidth * scale)));
  rect.height = std::min(height, evenDown(std::round(sourceHeight * scale)));
  // Rounding the offset down to even can make the bars unequal: a width of 1026 in 1280 gives 127,
  // hence 126, leaving 126 columns on the left and 128 on the right.
  rect.x = ((width - rect.width) / 2) & ~1;
  rect.y = ((height - rect.height) / 2) & ~1;
  return rect;
}

void fillYuyvBlack(std::uint8_t* destination, std::int32_t stride, std::int32_t width, std::int32_t height) {
  for (std::int32_t row = 0; row < height; ++row) {
    auto* line = destination + std::ptrdiff_t(row) * stride;
    // One step covers two pixels in four bytes (Y, Cb, Y, Cr); an odd width would write one pixel
    // past the row.
    for (std::int32_t x = 0; x < width; x += 2) {
      line[2 * x] = 16;
      line[2 * x + 1] = 128;
      line[2 * x + 2] = 16;
      line[2 * x + 3] = 128;
    }
  }
}

bool YuyvFitter::fit(const PixelBuffer& source, std::uint8_t* destination, std::size_t capacity, std::int32_t stride,
                     std::int32_t width, std::int32_t height) {
  const bool nv12 =
      source.format() == PixelFormat::nv12VideoRange || source.format() == PixelFormat::nv12FullRange;
  if (!nv12 && source.format() != PixelFormat::bgra) return false;
  // Runs before the capacity check: once width, height and stride are known to be positive, the
  // casts to size_t below cannot wrap.
  if (width <= 0 || height <= 0 || width % 2 || height % 2 || stride < 2 * width) return false;
  if (capacity < std::size_t(stride) * std::size_t(height)) return false;
  // A side of 1 would halve to an empty chroma plane.
  if (source.width() < 2 || source.height() < 2) return false;

  const auto rect = fitRect(source.width(), source.height(), width, height);
  // Two bytes per pixel; as rect.x is even, this is the start of a Y, Cb, Y, Cr group.
  auto* inside = destination + std::ptrdiff_t(rect.y) * stride + 2 * rect.x;
  if (nv12) {
    const auto luma = source.plane(0);
    const auto chroma = source.plane(1);
    const std::int32_t cw = rect.width / 2;
    const std::int32_t ch = rect.height / 2;
    luma_.resize(std::size_t(rect.width) * rect.height);
    chroma_.resize(std::size_t(cw) * ch * 2);
    u_.resize(std::size_t(cw) * ch);
    v_.resize(std::size_t(cw) * ch);
    libyuv::ScalePlane(luma.data, int(luma.bytesPerRow), source.width(), source.height(), luma_.data(), rect.width,
                       rect.width, rect.height, libyuv::kFilterBilinear);
    if (libyuv::UVScale(chroma.data, int(chroma.bytesPerRow), source.width() / 2, source.height() / 2,
                        chroma_.data(), cw * 2, cw, ch, libyuv::kFilterBilinear) != 0)
      return false;
    // The YUY2 packer takes Cb and Cr as separate planes, so the interleaved pairs are split after
    // scaling.
    libyuv::SplitUVPlane(chroma_.data(), cw * 2, u_.data(), cw, v_.data(), cw, cw, ch);
    if (libyuv::I420ToYUY2(luma_.data(), rect.width, u_.data(), cw, v_.data(), cw, inside, stride, rect.width,
                           rect.height) != 0)
      return false;
  } else {
    const auto pixels = source.plane(0);
    bgra_.resize(std::size_t(rect.width) * rect.height * 4);
    // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
    if (libyuv::ARGBScale(pixels.data, int(pixels.bytesPerRow), source.width(), source.height(), bgra_.data(),
                          rect.width * 4, rect.width, rect.height, libyuv::kFilterBilinear) != 0)
      return false;
    if (libyuv::ARGBToYUY2(bgra_.data(), rect.width * 4, inside, stride, rect.width, rect.height) != 0) return false;
  }
  // Only the bars are painted, so each byte of the image is written once.
  fillYuyvBlack(destination, stride, width, rect.y);
  // The top and bottom bars span the full width, the side bars only the picture's rows, so corners
  // are not painted twice. A bar of zero width or height writes nothing.
  fillYuyvBlack(destination + std::ptrdiff_t(rect.y + rect.height) * stride, stride, width,
                height - rect.y - rect.height);
  fillYuyvBlack(destination + std::ptrdiff_t(rect.y) * stride, stride, rect.x, rect.height);
  fillYuyvBlack(destination + std::ptrdiff_t(rect.y) * stride + 2 * (rect.x + rect.width), stride,
                width - rect.x - rect.width, rect.height);
  return true;
}

}  // namespace orvina::platform
