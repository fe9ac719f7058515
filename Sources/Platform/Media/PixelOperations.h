#pragma once

#include "Platform/Media/PixelBuffer.h"

#include <cstdint>

namespace orvina::platform {

// A rectangle of source pixels.
struct CropRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const CropRect&, const CropRect&) = default;
};

// Clockwise quarter turns: `one` turns the picture 90 degrees clockwise.
enum class QuarterTurns { none = 0, one = 1, two = 2, three = 3 };

// Pixel operations on planes, backed by libyuv. Pure functions, thread-safe. Each checks that every
// row it reads or writes lies inside the views and returns false instead of touching memory outside
// them (or when libyuv reports a failure). NV12 chroma views hold interleaved CbCr pairs (2 bytes per
// sample); BGRA views 4 bytes per pixel. Crops and sizes of NV12 pictures are even.
namespace pixel_ops {

// Which plane of an NV12 operation failed, if any.
enum class Nv12Result { ok, lumaFailed, chromaFailed };

// The cropped region of an NV12 picture, resampled (box filter, the highest quality) to the size of
// the destination planes; copied row by row when the crop already has that size.
Nv12Result scaleNv12(PlaneView luma, PlaneView chroma, CropRect crop, MutablePlaneView destinationLuma,
                     MutablePlaneView destinationChroma);

// An NV12 picture turned by 1, 2 or 3 clockwise quarter turns; the destination has the turned size.
Nv12Result rotateNv12(PlaneView luma, PlaneView chroma, QuarterTurns turns, MutablePlaneView destinationLuma,
                      MutablePlaneView destinationChroma);

// The cropped region of a BGRA picture, resampled or copied as for NV12.
bool scaleBgra(PlaneView source, CropRect crop, MutablePlaneView destination);

// A BGRA picture turned by 1, 2 or 3 clockwise quarter turns.
bool rotateBgra(PlaneView source, QuarterTurns turns, MutablePlaneView destination);

// BGRA to video-range NV12 (BT.601) of the same size.
bool bgraToNv12(PlaneView source, MutablePlaneView destinationLuma, MutablePlaneView destinationChroma);

// NV12 (video or full range, BT.601) to opaque BGRA of the same size.
bool nv12ToBgra(PlaneView luma, PlaneView chroma, bool fullRange, MutablePlaneView destination);

// Byte order of a 4-byte-per-pixel destination.
enum class PackedOrder { bgra, rgba };

// Fills a BGRA view with one opaque-or-not colour.
bool fillBgra(MutablePlaneView destination, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
              std::uint8_t alpha);

// The cropped region of a BGRA or NV12 picture (either range) resampled to the destination's size
// and written in `order`, in one pass into the destination where the sizes allow it. NV12 crops
// start on even coordinates (an odd origin is moved one pixel up or left) and scaled NV12 goes
// through a small per-thread scratch picture. False for an I420 source or a crop outside the
// picture.
bool renderPacked(const PixelBuffer& source, CropRect crop, MutablePlaneView destination, PackedOrder order);

}  // namespace pixel_ops
}  // namespace orvina::platform
