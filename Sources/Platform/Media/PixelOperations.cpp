/*
 * Crops, scales, turns and converts pictures by checking plane views and then calling libyuv.
 * covers() is the gate: regions are tested with it before at() and stride() turn them into the raw
 * pointers and int strides libyuv takes. libyuv's ARGB names the order inside a little-endian
 * 32-bit word, which is B, G, R, A in memory, so its ARGB functions handle the BGRA planes here.
 * renderPacked() picks a path by source format; scaled NV12 passes through a per-thread scratch
 * picture before colour conversion. Failures come back as a result value, and the destination may
 * by then be partly written.
 */
#include "Platform/Media/PixelOperations.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/rotate_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <libyuv/scale_uv.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace orvina::platform::pixel_ops {

namespace {

// True when `rows` rows of `samples` samples starting at (x, y) lie inside the view, and its row
// distance fits libyuv's int strides.
bool covers(const PlaneView& view, std::int64_t x, std::int64_t y, std::int64_t samples, std::int64_t rows) {
  if (!view.data || view.bytesPerRow < 1 || view.bytesPerRow > INT_MAX) return false;
  // The sums are 64-bit, so a crop near the int32 limit is compared by its true end and does not
  // wrap.
  if (x < 0 || y < 0 || samples < 1 || rows < 1 || x + samples > view.width || y + rows > view.height) {
    return false;
  }
  // Row lengths in bytes are passed to libyuv as int: 600,000,000 BGRA samples would be
  // 2,400,000,000 bytes, above INT_MAX.
  return samples * view.bytesPerSample <= INT_MAX;
}

bool coversWhole(const PlaneView& view, std::int64_t samples, std::int64_t rows) {
  return covers(view, 0, 0, samples, rows);
}

// x counts samples, not bytes: sample 4 of an NV12 chroma row is 8 bytes in. Call it only for a
// position covers() has accepted.
const std::uint8_t* at(const PlaneView& view, std::int64_t x, std::int64_t y) {
  return view.data + y * view.bytesPerRow + x * view.bytesPerSample;
}

int stride(const PlaneView& view) { return int(view.bytesPerRow); }

bool evenCrop(const CropRect& crop) {
  return crop.x % 2 == 0 && crop.y % 2 == 0 && crop.width % 2 == 0 && crop.height % 2 == 0;
}

libyuv::RotationMode rotationMode(QuarterTurns turns) {
  switch (turns) {
    case QuarterTurns::one:
      return libyuv::kRotate90;
    case QuarterTurns::two:
      return libyuv::kRotate180;
    case QuarterTurns::three:
      return libyuv::kRotate270;
    case QuarterTurns::none:
      break;
  }
  return libyuv::kRotate0;
}

// The size of a w x h picture after the turns.
std::pair<std::int64_t, std::int64_t> turnedSize(QuarterTurns turns, std::int64_t w, std::int64_t h) {
  // An odd number of quarter turns swaps the sides: 640 x 480 becomes 480 x 640. This relies on
  // the numeric values of one and three being odd.
  return (int(turns) % 2 == 1) ? std::pair{h, w} : std::pair{w, h};
}

}  // namespace

// Checks both planes before writing either, and the result names the plane that stopped it. The
// destination's size sets the scale, so width and height may change by different factors.
Nv12Result scaleNv12(PlaneView luma, PlaneView chroma, CropRect crop, MutablePlaneView destinationLuma,
                     MutablePlaneView destinationChroma) {
  const std::int64_t w = destinationLuma.width;
  const std::int64_t h = destinationLuma.height;
  // Even numbers make each chroma coordinate an exact half: a crop at x = 6 starts at chroma pair
  // 3, with no pair shared across its edge.
  const bool even = evenCrop(crop) && w % 2 == 0 && h % 2 == 0;
  if (!even || !covers(luma, crop.x, crop.y, crop.width, crop.height) || !coversWhole(destinationLuma, w, h)) {
    return Nv12Result::lumaFailed;
  }
  if (!covers(chroma, crop.x / 2, crop.y / 2, crop.width / 2, crop.height / 2) ||
      !coversWhole(destinationChroma, w / 2, h / 2)) {
    return Nv12Result::chromaFailed;
  }
  const auto* lumaSource = at(luma, crop.x, crop.y);
  const auto* chromaSource = at(chroma, crop.x / 2, crop.y / 2);
  if (crop.width == w && crop.height == h) {
    libyuv::CopyPlane(lumaSource, stride(luma), destinationLuma.data, stride(destinationLuma), int(w), int(h));
    // Chroma width is given in bytes: w / 2 pairs of 2 bytes make w. A 640 x 480 picture copies
    // 240 rows of 640 bytes.
    libyuv::CopyPlane(chromaSource, stride(chroma), destinationChroma.data, stride(destinationChroma), int(w),
                      int(h / 2));
    return Nv12Result::ok;
  }
  libyuv::ScalePlane(lumaSource, stride(luma), crop.width, crop.height, destinationLuma.data,
                     stride(destinationLuma), int(w), int(h), libyuv::kFilterBox);
  if (libyuv::UVScale(chromaSource, stride(chroma), crop.width / 2, crop.height / 2, destinationChroma.data,
                      stride(destinationChroma), int(w / 2), int(h / 2), libyuv::kFilterBox) != 0) {
    return Nv12Result::chromaFailed;
  }
  return Nv12Result::ok;
}

Nv12Result rotateNv12(PlaneView luma, PlaneView chroma, QuarterTurns turns, MutablePlaneView destinationLuma,
                      MutablePlaneView destinationChroma) {
  const std::int64_t w = luma.width;
  const std::int64_t h = luma.height;
  const auto [tw, th] = turnedSize(turns, w, h);
  // A turn of none is refused, so callers must skip the call when nothing is to be turned. The
  // destination is checked against the turned size.
  if (turns == QuarterTurns::none || w % 2 != 0 || h % 2 != 0 || !coversWhole(luma, w, h) ||
      !coversWhole(destinationLuma, tw, th)) {
    return Nv12Result::lumaFailed;
  }
  // CbCr pairs turn as single 16-bit samples, so rows must start on 2-byte boundaries.
  const auto aligned = [](const void* p, std::int64_t rowBytes) {
    return reinterpret_cast<std::uintptr_t>(p) % 2 == 0 && rowBytes % 2 == 0;
  };
  if (!coversWhole(chroma, w / 2, h / 2) || !coversWhole(destinationChroma, tw / 2, th / 2) ||
      !aligned(chroma.data, chroma.bytesPerRow) || !aligned(destinationChroma.data, destinationChroma.bytesPerRow)) {
    return Nv12Result::chromaFailed;
  }
  const auto mode = rotationMode(turns);
  if (libyuv::RotatePlane(luma.data, stride(luma), destinationLuma.data, stride(destinationLuma), int(w), int(h),
                          mode) != 0) {
    return Nv12Result::lumaFailed;
  }
  // The 16-bit version counts strides in samples, so byte strides are halved: 1280 bytes become
  // 640. Turning single bytes would separate Cb from Cr.
  if (libyuv::RotatePlane_16(reinterpret_cast<const std::uint16_t*>(chroma.data), stride(chroma) / 2,
                             reinterpret_cast<std::uint16_t*>(destinationChroma.data), stride(destinationChroma) / 2,
                             int(w / 2), int(h / 2), mode) != 0) {
    return Nv12Result::chromaFailed;
  }
  return Nv12Result::ok;
}

bool scaleBgra(PlaneView source, CropRect crop, MutablePlaneView destination) {
  const std::int64_t w = destination.width;
  const std::int64_t h = destination.height;
  if (!covers(source, crop.x, crop.y, crop.width, crop.height) || !coversWhole(destination, w, h)) return false;
  const auto* origin = at(source, crop.x, crop.y);
  if (crop.width == w && crop.height == h) {
    // CopyPlane measures width in bytes, hence four per pixel.
    libyuv::CopyPlane(origin, stride(source), destination.data, stride(destination), int(w * 4), int(h));
    return true;
  }
  return libyuv::ARGBScale(origin, stride(source), crop.width, crop.height, destination.data, stride(destination),
                           int(w), int(h), libyuv::kFilterBox) == 0;
}

bool rotateBgra(PlaneView source, QuarterTurns turns, MutablePlaneView destination) {
  const std::int64_t w = source.width;
  const std::int64_t h = source.height;
  const auto [tw, th] = turnedSize(turns, w, h);
  if (turns == QuarterTurns::none || !coversWhole(source, w, h) || !coversWhole(destination, tw, th)) return false;
  return libyuv::ARGBRotate(source.data, stride(source), destination.data, stride(destination), int(w), int(h),
                            rotationMode(turns)) == 0;
}

bool bgraToNv12(PlaneView source, MutablePlaneView destinationLuma, MutablePlaneView destinationChroma) {
  const std::int64_t w = source.width;
  const std::int64_t h = source.height;
  // With even sides each chroma pair comes from a full 2 x 2 block of pixels.
  if (w % 2 != 0 || h % 2 != 0 || !coversWhole(source, w, h) || !coversWhole(destinationLuma, w, h) ||
      !coversWhole(destinationChroma, w / 2, h / 2)) {
    return false;
  }
  return libyuv::ARGBToNV12(source.data, stride(source), destinationLuma.data, stride(destinationLuma),
                            destinationChroma.data, stride(destinationChroma), int(w), int(h)) == 0;
}

bool nv12ToBgra(PlaneView luma, PlaneView chroma, bool fullRange, MutablePlaneView destination) {
  const std::int64_t w = luma.width;
  const std::int64_t h = luma.height;
  // Odd sizes are accepted because chroma is rounded up: 5 x 3 luma needs 3 x 2 pairs.
  if (!coversWhole(luma, w, h) || !coversWhole(chroma, (w + 1) / 2, (h + 1) / 2) || !coversWhole(destination, w, h)) {
    return false;
  }
  // The constants must match how the samples were made: the JPEG set takes luma as 0...255, the
  // I601 set as 16...235 and stretches it to full RGB.
  return libyuv::NV12ToARGBMatrix(luma.data, stride(luma), chroma.data, stride(chroma), destination.data,
                                  stride(destination), fullRange ? &libyuv::kYuvJPEGConstants
                                                                 : &libyuv::kYuvI601Constants,
                                  int(w), int(h)) == 0;
}

bool fillBgra(MutablePlaneView destination, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
              std::uint8_t alpha) {
  if (destination.bytesPerSample != 4 || !coversWhole(destination, destination.width, destination.height)) return false;
  // Blue sits in the low byte and so comes first in little-endian memory: opaque red is
  // 0xFFFF0000, stored as 00 00 FF FF.
  const std::uint32_t value = (std::uint32_t(alpha) << 24) | (std::uint32_t(red) << 16) |
                              (std::uint32_t(green) << 8) | std::uint32_t(blue);
  return libyuv::ARGBRect(destination.data, stride(destination), 0, 0, destination.width, destination.height,
                          value) == 0;
}

namespace {

bool renderBgraSource(PlaneView source, CropRect crop, MutablePlaneView destination, PackedOrder order) {
  const std::int64_t w = destination.width;
  const std::int64_t h = destination.height;
  if (!covers(source, crop.x, crop.y, crop.width, crop.height) || !coversWhole(destination, w, h)) return false;
  const auto* origin = at(source, crop.x, crop.y);
  if (crop.width == w && crop.height == h) {
    if (order == PackedOrder::rgba) {
      return libyuv::ARGBToABGR(origin, stride(source), destination.data, stride(destination), int(w), int(h)) == 0;
    }
    libyuv::CopyPlane(origin, stride(source), destination.data, stride(destination), int(w * 4), int(h));
    return true;
  }
  if (libyuv::ARGBScale(origin, stride(source), crop.width, crop.height, destination.data, stride(destination), int(w),
                        int(h), libyuv::kFilterBox) != 0) {
    return false;
  }
  // Scaling treats the four channels alike, so the swap can follow in place.
  return order == PackedOrder::bgra ||
         libyuv::ARGBToABGR(destination.data, stride(destination), destination.data, stride(destination), int(w),
                            int(h)) == 0;
}

// Does no checks of its own and takes the size from the destination, so the caller must ensure
// that both source planes cover it.
bool convertNv12(PlaneView luma, PlaneView chroma, bool fullRange, MutablePlaneView destination, PackedOrder order) {
  const int w = destination.width;
  const int h = destination.height;
  if (order == PackedOrder::bgra) {
    return libyuv::NV12ToARGBMatrix(luma.data, stride(luma), chroma.data, stride(chroma), destination.data,
                                    stride(destination), fullRange ? &libyuv::kYuvJPEGConstants
                                                                   : &libyuv::kYuvI601Constants,
                                    w, h) == 0;
  }
  // RGBA is BGRA with red and blue swapped: the same conversion with the chroma roles swapped.
  return libyuv::NV21ToARGBMatrix(luma.data, stride(luma), chroma.data, stride(chroma), destination.data,
                                  stride(destination), fullRange ? &libyuv::kYvuJPEGConstants
                                                                 : &libyuv::kYvuI601Constants,
                                  w, h) == 0;
}

bool renderNv12Source(const PixelBuffer& source, CropRect crop, MutablePlaneView destination, PackedOrder order) {
  const std::int64_t w = destination.width;
  const std::int64_t h = destination.height;
  if (!coversWhole(destination, w, h)) return false;
  // Chroma pairs cover 2 x 2 pixels: start the crop on a pair.
  if (crop.x % 2 != 0) --crop.x, ++crop.width;
  // Moving the start back while adding one row keeps the far edge: y = 5 with height 10 becomes y
  // = 4 with height 11.
  if (crop.y % 2 != 0) --crop.y, ++crop.height;
  const PlaneView luma = source.plane(0);
  const PlaneView chroma = source.plane(1);
  const bool fullRange = source.format() == PixelFormat::nv12FullRange;
  if (!covers(luma, crop.x, crop.y, crop.width, crop.height) ||
      !covers(chroma, crop.x / 2, crop.y / 2, (crop.width + 1) / 2, (crop.height + 1) / 2)) {
    return false;
  }
  PlaneView croppedLuma{at(luma, crop.x, crop.y), luma.bytesPerRow, crop.width, crop.height, 1};
  PlaneView croppedChroma{at(chroma, crop.x / 2, crop.y / 2), chroma.bytesPerRow, (crop.width + 1) / 2,
                          (crop.height + 1) / 2, 2};
  // Compared after the widening above, so a 100 x 100 crop at x = 5 is 101 wide by now and takes
  // the scaled path even for a 100 x 100 destination.
  if (crop.width == w && crop.height == h) return convertNv12(croppedLuma, croppedChroma, fullRange, destination, order);

  // Scaled: resample into an even-sized NV12 scratch of (about) the destination's size first.
  const std::int32_t sw = std::int32_t((w + 1) & ~std::int64_t(1));
  // Rounded up, since scaleNv12() refuses odd sizes: 101 becomes 102 and 100 stays. The final
  // conversion reads only the destination's own w x h from the scratch.
  const std::int32_t sh = std::int32_t((h + 1) & ~std::int64_t(1));
  // Keeps its capacity between calls, so later pictures of the same size or smaller allocate
  // nothing; being per thread, it needs no lock.
  thread_local std::vector<std::uint8_t> scratch;
  const std::size_t lumaBytes = std::size_t(sw) * std::size_t(sh);
  // Chroma halved in both directions, at two bytes per pair, adds half the luma bytes: 102 x 102
  // takes 10404 + 5202 = 15606.
  scratch.resize(lumaBytes + lumaBytes / 2);
  MutablePlaneView scratchLuma{scratch.data(), sw, sw, sh, 1};
  MutablePlaneView scratchChroma{scratch.data() + lumaBytes, sw, sw / 2, sh / 2, 2};
  // Rounding down drops the last column or row of an odd crop, as 101 becomes 100. A side of 1
  // becomes 0, which the next test refuses.
  const CropRect evenCropRect{crop.x, crop.y, crop.width & ~1, crop.height & ~1};
  if (evenCropRect.width < 2 || evenCropRect.height < 2 ||
      scaleNv12(luma, chroma, evenCropRect, scratchLuma, scratchChroma) != Nv12Result::ok) {
    return false;
  }
  return convertNv12(scratchLuma, scratchChroma, fullRange, destination, order);
}

}  // namespace

bool renderPacked(const PixelBuffer& source, CropRect crop, MutablePlaneView destination, PackedOrder order) {
  // Both packed orders take 4 bytes per pixel. Region checks are left to the two render helpers,
  // and I420 sources end at false.
  if (destination.bytesPerSample != 4) return false;
  if (source.format() == PixelFormat::bgra) return renderBgraSource(source.plane(0), crop, destination, order);
  if (isNv12(source.format())) return renderNv12Source(source, crop, destination, order);
  return false;
}

}  // namespace orvina::platform::pixel_ops
