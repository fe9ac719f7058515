// Drawing of the view kit on Cairo image surfaces.
#include "Platform/Media/PixelOperations.h"
#include "Platform/View/Canvas.h"

#include "Platform/View/CairoHandles.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace orvina::platform {

namespace {

using cairo_handles::Context;
using cairo_handles::imageSurface;
using cairo_handles::Surface;

void setColor(cairo_t* cr, Color color) {
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
}

// A BGRA copy of a picture as an opaque Cairo surface; null for a format it cannot draw.
Surface pictureSurface(const PixelBuffer& picture) {
  if (picture.width() <= 0 || picture.height() <= 0) return nullptr;
  Surface surface = imageSurface(picture.width(), picture.height());
  if (!surface) return nullptr;
  // Cairo requires a flush before its pixels are touched directly and a mark_dirty afterwards;
  // without the latter it may draw from stale cached content.
  cairo_surface_flush(surface.get());
  MutablePlaneView destination{cairo_image_surface_get_data(surface.get()),
                               cairo_image_surface_get_stride(surface.get()), picture.width(), picture.height(), 4};
  bool drawn = false;
  switch (picture.format()) {
    case PixelFormat::bgra: {
      const auto source = picture.plane(0);
      // Copied row by row because the picture and the surface may have different strides.
      for (std::int32_t row = 0; row < picture.height(); ++row) {
        std::memcpy(destination.data + row * destination.bytesPerRow, source.data + row * source.bytesPerRow,
                    std::size_t(picture.width()) * 4);
      }
      // Cairo's ARGB32 is premultiplied; BGRA pictures carry straight alpha.
      libyuv::ARGBAttenuate(destination.data, int(destination.bytesPerRow), destination.data,
                            int(destination.bytesPerRow), picture.width(), picture.height());
      drawn = true;
      break;
    }
    case PixelFormat::nv12VideoRange:
    case PixelFormat::nv12FullRange:
      drawn = pixel_ops::nv12ToBgra(picture.plane(0), picture.plane(1), picture.format() == PixelFormat::nv12FullRange,
                         destination);
      break;
    // Other formats leave `drawn` false, so the caller gets null and draws nothing.
    default:
      break;
  }
  if (!drawn) return nullptr;
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

class CairoCanvas final : public Canvas {
 public:
  // The context is borrowed and must outlive the canvas; compose makes a new canvas for each view
  // it draws.
  CairoCanvas(cairo_t* cr, double scale) : cr_(cr), scale_(scale) {}
  double scale() const override { return scale_; }

  void fillRect(Rect rect, Color color) override {
    setColor(cr_, color);
    cairo_rectangle(cr_, rect.minX(), rect.minY(), rect.size.width, rect.size.height);
    cairo_fill(cr_);
  }

  void drawImage(const PixelBuffer& picture, Rect destination) override {
    const auto surface = pictureSurface(picture);
    if (!surface || destination.size.width <= 0 || destination.size.height <= 0) return;
    paintSurface(surface.get(), picture.width(), picture.height(), destination);
  }

  // Only stored here; each Operator applies it to one shape. As the canvas belongs to one view,
  // the mode does not carry over to the next.
  void setBlendMode(BlendMode mode) override { blendMode_ = mode; }

  void drawPremultipliedBgra(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                             std::int64_t bytesPerRow, Rect destination) override {
    if (!pixels || width <= 0 || height <= 0 || destination.size.width <= 0 || destination.size.height <= 0) return;
    // Cairo accepts only strides that suit its format, so rows with other padding draw nothing. A
    // width Cairo cannot handle gives -1 here and is refused by the same test.
    if (bytesPerRow != cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width)) return;
    // Cairo reads the pixels in place; the surface lives for this call only.
    Surface surface(cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(pixels), CAIRO_FORMAT_ARGB32,
                                                        width, height, int(bytesPerRow)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return;
    paintSurface(surface.get(), width, height, destination);
  }

  void strokeCircle(Point centre, double radius, double lineWidth, Color color) override {
    Operator op(cr_, blendMode_);
    setColor(cr_, color);
    cairo_set_line_width(cr_, lineWidth);
    // Drops any current point, from which cairo_arc would otherwise draw a joining line to the
    // start of the circle.
    cairo_new_path(cr_);
    cairo_arc(cr_, centre.x, centre.y, radius, 0, 2 * std::numbers::pi);
    cairo_stroke(cr_);
  }

  void fillCircle(Point centre, double radius, Color color) override {
    Operator op(cr_, blendMode_);
    setColor(cr_, color);
    cairo_new_path(cr_);
    cairo_arc(cr_, centre.x, centre.y, radius, 0, 2 * std::numbers::pi);
    cairo_fill(cr_);
  }

  void fillRadialGradient(Point centre, double radius, const std::vector<GradientStop>& stops) override {
    // Written as a negation so that a NaN radius is refused as well.
    if (!(radius > 0) || stops.empty()) return;
    Operator op(cr_, blendMode_);
    cairo_pattern_t* pattern = cairo_pattern_create_radial(centre.x, centre.y, 0, centre.x, centre.y, radius);
    for (const auto& stop : stops) {
      cairo_pattern_add_color_stop_rgba(pattern, stop.location, stop.color.red, stop.color.green, stop.color.blue,
                                        stop.color.alpha);
    }
    // Transparent past the last circle, so the antialiased rim takes no colour from beyond the
    // radius.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_NONE);
    cairo_set_source(cr_, pattern);
    // The context holds its own reference after cairo_set_source, so this releases only the one
    // from creation.
    cairo_pattern_destroy(pattern);
    cairo_new_path(cr_);
    cairo_arc(cr_, centre.x, centre.y, radius, 0, 2 * std::numbers::pi);
    cairo_fill(cr_);
  }

 private:
  // The blend mode for one shape, the context's own restored after it.
  class Operator {
   public:
    Operator(cairo_t* cr, BlendMode mode) : cr_(cr) {
      // The save also covers the source, line width, clip and transform, so whatever a shape
      // changes among them is undone when the Operator goes out of scope.
      cairo_save(cr_);
      cairo_set_operator(cr_, mode == BlendMode::plusLighter ? CAIRO_OPERATOR_ADD : CAIRO_OPERATOR_OVER);
    }
    ~Operator() { cairo_restore(cr_); }
    Operator(const Operator&) = delete;
    Operator& operator=(const Operator&) = delete;

   private:
    cairo_t* cr_;
  };

  // Maps the surface's pixels onto `destination`. The clip is set first, while coordinates are
  // still points; after the translate and scale one unit is one picture pixel. A picture 200
  // pixels wide in a 100-point rectangle gets a factor of 0.5. Callers have ruled out zero sizes,
  // which would break the division and the scale.
  void paintSurface(cairo_surface_t* surface, std::int32_t width, std::int32_t height, Rect destination) {
    Operator op(cr_, blendMode_);
    cairo_rectangle(cr_, destination.minX(), destination.minY(), destination.size.width, destination.size.height);
    cairo_clip(cr_);
    cairo_translate(cr_, destination.minX(), destination.minY());
    cairo_scale(cr_, destination.size.width / width, destination.size.height / height);
    cairo_set_source_surface(cr_, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_BILINEAR);
    // Repeats the edge pixels, so bilinear filtering does not blend the border with transparency.
    // The source then has no end, and it is the clip that keeps the paint inside `destination`.
    cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
    cairo_paint(cr_);
  }

  cairo_t* cr_;
  double scale_;
  BlendMode blendMode_ = BlendMode::normal;
};

// Draws a view and then its subviews recursively, each in its own coordinates with the origin at
// its top left. The save and restore pair keeps a view's transform and clip from reaching its
// siblings.
void compose(cairo_t* cr, View& view, Clock::TimePoint time, double scale) {
  if (view.isHidden) return;
  const double alpha = std::clamp(view.presentedAlpha(time), 0.0, 1.0);
  // Leaving here skips the whole subtree, as hiding the view does.
  if (alpha <= 0) return;
  const Rect frame = view.frame();
  cairo_save(cr);
  cairo_translate(cr, frame.minX(), frame.minY());
  // Turns x into width - x: in a view 100 points wide, 10 lands at 90. Subviews are mirrored too,
  // since they are drawn under the same transform.
  if (view.isMirrored) {
    cairo_translate(cr, frame.size.width, 0);
    cairo_scale(cr, -1, 1);
  }
  if (view.clipsToBounds) {
    cairo_rectangle(cr, 0, 0, frame.size.width, frame.size.height);
    cairo_clip(cr);
  }
  // Background, drawing and subviews are gathered in a transparent group, so alpha is applied once
  // to the finished result. Applied to each part instead, a half-transparent view would show its
  // background through an opaque child.
  cairo_push_group(cr);
  if (view.backgroundColor) {
    setColor(cr, *view.backgroundColor);
    cairo_rectangle(cr, 0, 0, frame.size.width, frame.size.height);
    cairo_fill(cr);
  }
  CairoCanvas canvas(cr, scale);
  view.draw(canvas, time);
  const auto children = view.subviews();
  // Later subviews are painted over earlier ones, and all of them over the view's own drawing.
  for (const auto& child : children) compose(cr, *child, time, scale);
  cairo_pop_group_to_source(cr);
  cairo_paint_with_alpha(cr, alpha);
  cairo_restore(cr);
}

}  // namespace

RgbaImage::Pixel RgbaImage::pixel(std::int32_t x, std::int32_t y) const {
  // No range check: x and y must lie inside the image and `pixels` must be filled. At width 10,
  // pixel (2, 1) starts at byte (10 + 2) * 4 = 48.
  const auto* p = pixels.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
  return {p[0], p[1], p[2], p[3]};
}

bool RgbaImage::writePng(const std::filesystem::path& path) const {
  // This also catches the empty image that renderView returns when it gets no surface.
  if (width <= 0 || height <= 0) return false;
  Surface surface = imageSurface(width, height);
  if (!surface) return false;
  cairo_surface_flush(surface.get());
  // Premultiplied RGBA to Cairo's premultiplied ARGB32 (B, G, R, A bytes on this little-endian host).
  libyuv::ABGRToARGB(pixels.data(), width * 4, cairo_image_surface_get_data(surface.get()),
                     cairo_image_surface_get_stride(surface.get()), width, height);
  cairo_surface_mark_dirty(surface.get());
  return cairo_surface_write_to_png(surface.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

RgbaImage renderView(View& root, Clock::TimePoint time, double scale) {
  // Layout comes before the frame is read, as the image size is taken from it.
  root.layoutIfNeeded();
  RgbaImage image;
  // Rounds to the nearest pixel: 100.3 points at scale 2 give 201.
  image.width = std::int32_t(std::lround(root.frame().size.width * scale));
  image.height = std::int32_t(std::lround(root.frame().size.height * scale));
  if (image.width <= 0 || image.height <= 0) return image;
  Surface surface = imageSurface(image.width, image.height);
  if (!surface) return {};
  {
    // The inner scope destroys the context before the surface is flushed and its pixels are read.
    Context cr(cairo_create(surface.get()));
    // Scaling comes first, so the translation below is in points; it cancels the one compose makes
    // for the root's frame.
    cairo_scale(cr.get(), scale, scale);
    // The root is drawn at the image's origin, whatever its own position.
    cairo_translate(cr.get(), -root.frame().minX(), -root.frame().minY());
    compose(cr.get(), root, time, scale);
  }
  cairo_surface_flush(surface.get());
  image.pixels.resize(std::size_t(image.width) * std::size_t(image.height) * 4);
  // Only reorders bytes from B, G, R, A to R, G, B, A and packs the rows; the colours stay
  // premultiplied.
  libyuv::ARGBToABGR(cairo_image_surface_get_data(surface.get()), cairo_image_surface_get_stride(surface.get()),
                     image.pixels.data(), image.width * 4, image.width, image.height);
  return image;
}

}  // namespace orvina::platform
