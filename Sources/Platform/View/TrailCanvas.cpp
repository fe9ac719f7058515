/*
 * Accumulates line segments on a Cairo image surface and dims them in place. Sharp strokes are
 * added straight to the trail; blurred ones are drawn on a scratch surface of the same size,
 * blurred there by libyuv and then added. Code that writes pixels directly flushes Cairo first and
 * marks the surface dirty afterwards, since Cairo does not notice such writes itself.
 */
#include "Platform/View/TrailCanvas.h"

#include "Platform/View/CairoHandles.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvina::platform {

namespace {
using cairo_handles::imageSurface;
using cairo_handles::Surface;

// libyuv's box blur is made for radii up to 5 pixels and needs its own running-sum table.
constexpr int kMaximumBlurPixels = 24;

}  // namespace

struct TrailCanvas::Surfaces {
  Surface trail;
  Surface scratch;  // glow strokes before their blur
  std::vector<std::int32_t> blurSums;
};

std::unique_ptr<TrailCanvas> TrailCanvas::make(std::int32_t pixelWidth, std::int32_t pixelHeight, double scale) {
  // The negated test also refuses a NaN scale.
  if (pixelWidth < 1 || pixelHeight < 1 || !(scale > 0)) return nullptr;
  auto surfaces = std::make_unique<Surfaces>();
  surfaces->trail = imageSurface(pixelWidth, pixelHeight);
  surfaces->scratch = imageSurface(pixelWidth, pixelHeight);
  if (!surfaces->trail || !surfaces->scratch) return nullptr;
  // Four sums a pixel and one row more than the surface has. A stroke's box is never larger than
  // the surface, so this one table serves every blur.
  surfaces->blurSums.resize(std::size_t(pixelWidth) * std::size_t(pixelHeight + 1) * 4);
  return std::unique_ptr<TrailCanvas>(new TrailCanvas(pixelWidth, pixelHeight, scale, std::move(surfaces)));
}

TrailCanvas::TrailCanvas(std::int32_t width, std::int32_t height, double scale, std::unique_ptr<Surfaces> surfaces)
    : width_(width), height_(height), scale_(scale), surfaces_(std::move(surfaces)) {}

TrailCanvas::~TrailCanvas() = default;

void TrailCanvas::strokeSegment(Point from, Point to, const std::vector<TrailStroke>& strokes) {
  cairo_surface_t* trail = surfaces_->trail.get();
  cairo_surface_t* scratch = surfaces_->scratch.get();
  for (const auto& stroke : strokes) {
    const bool blurred = stroke.blurRadius > 0;
    // A blur radius of 6 points at scale 2 gives 6 pixels. The lower limit keeps a tiny blur from
    // rounding to none.
    const int radius =
        blurred ? std::clamp(int(std::lround(stroke.blurRadius * scale_ / 2)), 1, kMaximumBlurPixels) : 0;
    // Only the pixels the stroke and its blur can reach are cleared, blurred and added.
    const double reach = stroke.lineWidth / 2 * scale_ + radius + 1;
    // From x 10 to 20 with width 4, blur 6 and scale 2, the reach is 4 + 6 + 1 = 11 pixels, so the
    // box spans columns 9 up to, but not including, 51. Clamping keeps it on the surface, and a
    // stroke wholly outside leaves an empty box.
    const int left = std::max(0, int(std::floor(std::min(from.x, to.x) * scale_ - reach)));
    const int top = std::max(0, int(std::floor(std::min(from.y, to.y) * scale_ - reach)));
    const int right = std::min(width_, int(std::ceil(std::max(from.x, to.x) * scale_ + reach)));
    const int bottom = std::min(height_, int(std::ceil(std::max(from.y, to.y) * scale_ + reach)));
    if (right <= left || bottom <= top) continue;

    cairo_t* cr = cairo_create(blurred ? scratch : trail);
    if (blurred) {
      // The scratch may still hold an earlier stroke here. The clip stays set for the new stroke,
      // so nothing is drawn outside the box that gets cleared.
      cairo_rectangle(cr, left, top, right - left, bottom - top);
      cairo_clip(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
      cairo_paint(cr);
    }
    cairo_set_operator(cr, blurred ? CAIRO_OPERATOR_OVER : CAIRO_OPERATOR_ADD);
    // From here on coordinates and line width are in points; the clip was set in pixels before
    // this and keeps its place.
    cairo_scale(cr, scale_, scale_);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, stroke.lineWidth);
    cairo_set_source_rgba(cr, stroke.color.red, stroke.color.green, stroke.color.blue, stroke.color.alpha);
    cairo_move_to(cr, from.x, from.y);
    cairo_line_to(cr, to.x, to.y);
    cairo_stroke(cr);
    cairo_destroy(cr);
    if (!blurred) continue;

    cairo_surface_flush(scratch);
    const int stride = cairo_image_surface_get_stride(scratch);
    std::uint8_t* corner = cairo_image_surface_get_data(scratch) + std::ptrdiff_t(top) * stride + left * 4;
    const int boxWidth = right - left;
    // Blurs the box in place. The table's row step counts 32-bit sums, not bytes, hence four a
    // pixel.
    libyuv::ARGBBlur(corner, stride, corner, stride, surfaces_->blurSums.data(), boxWidth * 4, boxWidth,
                     bottom - top, radius);
    cairo_surface_mark_dirty(scratch);

    cairo_t* add = cairo_create(trail);
    // Outside the box the scratch may hold remains of earlier strokes, which must not be added
    // again.
    cairo_rectangle(add, left, top, right - left, bottom - top);
    cairo_clip(add);
    cairo_set_operator(add, CAIRO_OPERATOR_ADD);
    cairo_set_source_surface(add, scratch, 0, 0);
    cairo_paint(add);
    cairo_destroy(add);
  }
  // Completes pending drawing so that bytes() can be read directly.
  cairo_surface_flush(trail);
}

void TrailCanvas::fade(double share) {
  cairo_surface_t* trail = surfaces_->trail.get();
  cairo_surface_flush(trail);
  // A share of 0.2 keeps 204 of 255. The multiplication below repeats that byte four times, so
  // colour and alpha shrink alike and the pixels stay premultiplied. A share outside 0...1 is
  // clamped.
  const auto keep = std::uint32_t(std::clamp(std::lround((1 - share) * 255), 0L, 255L));
  std::uint8_t* pixels = cairo_image_surface_get_data(trail);
  const int stride = cairo_image_surface_get_stride(trail);
  libyuv::ARGBShade(pixels, stride, pixels, stride, width_, height_, keep * 0x01010101u);
  cairo_surface_mark_dirty(trail);
}

void TrailCanvas::clear() {
  cairo_surface_t* trail = surfaces_->trail.get();
  cairo_surface_flush(trail);
  std::memset(cairo_image_surface_get_data(trail), 0,
              std::size_t(cairo_image_surface_get_stride(trail)) * std::size_t(height_));
  cairo_surface_mark_dirty(trail);
}

const std::uint8_t* TrailCanvas::bytes() const { return cairo_image_surface_get_data(surfaces_->trail.get()); }

std::int64_t TrailCanvas::bytesPerRow() const { return cairo_image_surface_get_stride(surfaces_->trail.get()); }

// The point must lie on the surface; alpha is the fourth byte of its pixel.
std::uint8_t TrailCanvas::alphaAt(std::int32_t x, std::int32_t y) const {
  return bytes()[y * bytesPerRow() + x * 4 + 3];
}

}  // namespace orvina::platform
