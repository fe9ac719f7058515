#pragma once

#include "Platform/View/ViewGeometry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace orvina::platform {

// One stroke of a trail segment: colour, width in points, and a blur radius in points (0: sharp).
struct TrailStroke {
  Color color;
  double lineWidth = 1;
  double blurRadius = 0;
};

// An off-screen premultiplied RGBA canvas that accumulates a fading trail, in view points at a
// backing scale (flipped: top-left origin). Segments are added with additive blending (plus-lighter,
// round caps), glow strokes blurred on a scratch surface first; fade() removes a share of every
// pixel's opacity in place. Main thread only.
class TrailCanvas {
 public:
  // Null when a side is below one pixel or the surface cannot be made.
  static std::unique_ptr<TrailCanvas> make(std::int32_t pixelWidth, std::int32_t pixelHeight, double scale);
  ~TrailCanvas();
  TrailCanvas(const TrailCanvas&) = delete;
  TrailCanvas& operator=(const TrailCanvas&) = delete;

  std::int32_t pixelWidth() const { return width_; }
  std::int32_t pixelHeight() const { return height_; }
  double scale() const { return scale_; }

  void strokeSegment(Point from, Point to, const std::vector<TrailStroke>& strokes);
  // Destination-out with `share` of opacity: every channel keeps (1 - share) of its value.
  void fade(double share);
  void clear();

  // Premultiplied B, G, R, A bytes per pixel, rows of pixelWidth x 4 bytes.
  const std::uint8_t* bytes() const;
  std::int64_t bytesPerRow() const;
  // Alpha of the pixel at (x, y) in pixels.
  std::uint8_t alphaAt(std::int32_t x, std::int32_t y) const;

 private:
  struct Surfaces;
  TrailCanvas(std::int32_t width, std::int32_t height, double scale, std::unique_ptr<Surfaces> surfaces);
  std::int32_t width_;
  std::int32_t height_;
  double scale_;
  std::unique_ptr<Surfaces> surfaces_;
};

}  // namespace orvina::platform
