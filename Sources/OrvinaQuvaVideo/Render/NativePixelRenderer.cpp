/*
 * Rendering either hands the source straight back or paints a pooled buffer: background first,
 * then the scaled picture, then a freeze into an immutable frame. One geometry step picks both the
 * output area and the source pixels, so cover and fit share the same drawing call. Previews use no
 * renderer state and answer failure with an empty string instead of an exception.
 */
#include "OrvinaQuvaVideo/Render/NativePixelRenderer.h"

#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "Platform/Media/JpegEncoder.h"
#include "Platform/Media/PixelOperations.h"
#include "Platform/Text/Text.h"

#include <algorithm>
#include <cmath>

namespace orvina::video {
namespace {

using platform::pixel_ops::PackedOrder;

constexpr int kPreviewEdge = 640;
constexpr int kPreviewQuality = 65;

[[noreturn]] void frameFailed() { throw NativeVideoFailure(NativeVideoError::frameFailed); }

// Where `source` lands in the output and which of its pixels are visible there.
struct Placement {
  platform::CropRect destination;
  platform::CropRect source;
};

// Cover takes the larger ratio and fit the smaller; the scaled picture is then centred and
// clipped. For 1280x720 into 640x640, cover has factor 0.889 and x offset -248.9, so source
// columns 280 to 999 fill the output; fit has factor 0.5 and lands at y 140, 360 high.
std::optional<Placement> place(std::int32_t sw, std::int32_t sh, std::int32_t width, std::int32_t height, bool cover) {
  const double fx = double(width) / sw;
  const double fy = double(height) / sh;
  const double factor = cover ? std::max(fx, fy) : std::min(fx, fy);
  const double ox = (width - sw * factor) / 2;
  const double oy = (height - sh * factor) / 2;
  const auto x0 = std::int32_t(std::clamp(std::lround(ox), 0L, long(width)));
  const auto y0 = std::int32_t(std::clamp(std::lround(oy), 0L, long(height)));
  const auto x1 = std::int32_t(std::clamp(std::lround(ox + sw * factor), 0L, long(width)));
  const auto y1 = std::int32_t(std::clamp(std::lround(oy + sh * factor), 0L, long(height)));
  // Rounding can leave nothing to draw: 10000x1 fitted into 640x360 is 0.064 rows high, so y0 and
  // y1 are both 180. The caller then keeps the plain background.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  // Stopping at sw - 1 leaves at least one column, so the width clamp below cannot get a lower
  // bound above its upper one.
  auto sx = std::int32_t(std::clamp(std::lround((x0 - ox) / factor), 0L, long(sw - 1)));
  auto sy = std::int32_t(std::clamp(std::lround((y0 - oy) / factor), 0L, long(sh - 1)));
  const auto sWidth = std::int32_t(std::clamp(std::lround((x1 - x0) / factor), 1L, long(sw - sx)));
  const auto sHeight = std::int32_t(std::clamp(std::lround((y1 - y0) / factor), 1L, long(sh - sy)));
  return Placement{{x0, y0, x1 - x0, y1 - y0}, {sx, sy, sWidth, sHeight}};
}

}  // namespace

NativePixelRenderer::NativePixelRenderer(std::int32_t width, std::int32_t height) : width_(width), height_(height) {
  try {
    pool_.emplace(platform::PixelFormat::bgra, width, height, kMaximumLiveBuffers, kMinimumKeptBuffers);
  } catch (const std::exception&) {
    frameFailed();
  }
}

platform::PixelBuffer NativePixelRenderer::render(const std::optional<platform::PixelBuffer>& source, bool cover) {
  if (source && source->width() == width_ && source->height() == height_) return *source;
  auto output = pool_->acquire();
  if (!output) frameFailed();
  auto whole = output->plane(0);
  // Filled before drawing, because a fitted picture does not touch the bars beside it.
  if (!platform::pixel_ops::fillBgra(whole, kBackgroundRed, kBackgroundGreen, kBackgroundBlue, 255)) frameFailed();
  if (source) {
    if (const auto placement = place(source->width(), source->height(), width_, height_, cover)) {
      const auto& area = placement->destination;
      // Starts at the area's first pixel but keeps the full row stride, so each row steps over the
      // bars.
      platform::MutablePlaneView target{whole.data + area.y * whole.bytesPerRow + std::int64_t(area.x) * 4,
                                        whole.bytesPerRow, area.width, area.height, 4};
      if (!platform::pixel_ops::renderPacked(*source, placement->source, target, PackedOrder::bgra)) frameFailed();
    }
  }
  return std::move(*output).freeze();
}

std::string NativePixelRenderer::preview(const platform::PixelBuffer& frame) {
  const double factor = std::min(1.0, double(kPreviewEdge) / std::max(frame.width(), frame.height()));
  const auto width = std::max<std::int32_t>(1, std::int32_t(frame.width() * factor));
  // A thin frame would truncate to zero rows: 2000x1 has factor 0.32 and is raised to 1.
  const auto height = std::max<std::int32_t>(1, std::int32_t(frame.height() * factor));
  try {
    platform::MutablePixelBuffer scaled(platform::PixelFormat::bgra, width, height);
    if (!platform::pixel_ops::renderPacked(frame, {0, 0, frame.width(), frame.height()}, scaled.plane(0),
                                           PackedOrder::bgra)) {
      return {};
    }
    const auto jpeg = platform::encodeJpeg(scaled.plane(0), kPreviewQuality);
    if (!jpeg || jpeg->empty()) return {};
    return "data:image/jpeg;base64," + text::base64Encode(*jpeg);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace orvina::video
