#pragma once

#include "Platform/Media/PixelBuffer.h"
#include "Platform/View/View.h"
#include "Platform/View/ViewGeometry.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace orvina::platform {

// What a view draws on, in its own points; the renderer has already applied the view's position,
// clip, mirroring and the backing scale. Lives for one render, main thread only.
class Canvas {
 public:
  virtual ~Canvas() = default;
  // Points to pixels of the image being drawn.
  virtual double scale() const = 0;
  virtual void fillRect(Rect rect, Color color) = 0;
  // Draws a BGRA or NV12 picture stretched to `destination`; other formats draw nothing.
  virtual void drawImage(const PixelBuffer& picture, Rect destination) = 0;

  // How the shapes below are combined with what is already drawn: source-over, or additive
  // (plus-lighter). Applies until changed, for this view's drawing only.
  enum class BlendMode { normal, plusLighter };
  virtual void setBlendMode(BlendMode mode) = 0;
  // Premultiplied B, G, R, A pixels (the trail canvas's layout) stretched to `destination`.
  virtual void drawPremultipliedBgra(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                                     std::int64_t bytesPerRow, Rect destination) = 0;
  virtual void strokeCircle(Point centre, double radius, double lineWidth, Color color) = 0;
  virtual void fillCircle(Point centre, double radius, Color color) = 0;
  // A radial gradient from the centre (location 0) to `radius` (location 1); nothing beyond it.
  struct GradientStop {
    double location = 0;
    Color color;
  };
  virtual void fillRadialGradient(Point centre, double radius, const std::vector<GradientStop>& stops) = 0;
};

// A composed picture: premultiplied RGBA, 4 bytes per pixel, rows packed.
struct RgbaImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;

  struct Pixel {
    std::uint8_t red, green, blue, alpha;
    friend bool operator==(const Pixel&, const Pixel&) = default;
  };
  Pixel pixel(std::int32_t x, std::int32_t y) const;
  // Writes a PNG file (straight alpha, as PNG stores it); false when the file cannot be written.
  bool writePng(const std::filesystem::path& path) const;
};

// Composes a view tree into premultiplied RGBA at `scale` pixels per point, as it looks at `time`:
// layout first, then each visible view's background, drawing and children, with its alpha (or its
// "opacity" animation at `time`), clip and mirroring. Main thread only.
RgbaImage renderView(View& root, Clock::TimePoint time, double scale);

}  // namespace orvina::platform
