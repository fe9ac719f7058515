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
  cairo_surface_flush(surface.get());
  MutablePlaneView destination{cairo_image_surface_get_data(surface.get()),
                               cairo_image_surface_get_stride(surface.get()), picture.width(), picture.height(), 4};
  bool drawn = false;
  switch (picture.format()) {
    case PixelFormat::bgra: {
      const auto source = picture.plane(0);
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
    default:
      break;
  }
  if (!drawn) return nullptr;
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

class CairoCanvas final : public Canvas {
 public:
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
    cairo_save(cr_);
    cairo_rectangle(cr_, destination.minX(), destination.minY(), destination.size.width, destination.size.height);
    cairo_clip(cr_);
    cairo_translate(cr_, destination.minX(), destination.minY());
    cairo_scale(cr_, destination.size.width / picture.width(), destination.size.height / picture.height());
    cairo_set_source_surface(cr_, surface.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
    cairo_paint(cr_);
    cairo_restore(cr_);
  }

 private:
  cairo_t* cr_;
  double scale_;
};

void compose(cairo_t* cr, View& view, Clock::TimePoint time, double scale) {
  if (view.isHidden) return;
  const double alpha = std::clamp(view.presentedAlpha(time), 0.0, 1.0);
  if (alpha <= 0) return;
  const Rect frame = view.frame();
  cairo_save(cr);
  cairo_translate(cr, frame.minX(), frame.minY());
  if (view.isMirrored) {
    cairo_translate(cr, frame.size.width, 0);
    cairo_scale(cr, -1, 1);
  }
  if (view.clipsToBounds) {
    cairo_rectangle(cr, 0, 0, frame.size.width, frame.size.height);
    cairo_clip(cr);
  }
  cairo_push_group(cr);
  if (view.backgroundColor) {
    setColor(cr, *view.backgroundColor);
    cairo_rectangle(cr, 0, 0, frame.size.width, frame.size.height);
    cairo_fill(cr);
  }
  CairoCanvas canvas(cr, scale);
  view.draw(canvas, time);
  const auto children = view.subviews();
  for (const auto& child : children) compose(cr, *child, time, scale);
  cairo_pop_group_to_source(cr);
  cairo_paint_with_alpha(cr, alpha);
  cairo_restore(cr);
}

}  // namespace

RgbaImage::Pixel RgbaImage::pixel(std::int32_t x, std::int32_t y) const {
  const auto* p = pixels.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
  return {p[0], p[1], p[2], p[3]};
}

bool RgbaImage::writePng(const std::filesystem::path& path) const {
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
  root.layoutIfNeeded();
  RgbaImage image;
  image.width = std::int32_t(std::lround(root.frame().size.width * scale));
  image.height = std::int32_t(std::lround(root.frame().size.height * scale));
  if (image.width <= 0 || image.height <= 0) return image;
  Surface surface = imageSurface(image.width, image.height);
  if (!surface) return {};
  {
    Context cr(cairo_create(surface.get()));
    cairo_scale(cr.get(), scale, scale);
    // The root is drawn at the image's origin, whatever its own position.
    cairo_translate(cr.get(), -root.frame().minX(), -root.frame().minY());
    compose(cr.get(), root, time, scale);
  }
  cairo_surface_flush(surface.get());
  image.pixels.resize(std::size_t(image.width) * std::size_t(image.height) * 4);
  libyuv::ARGBToABGR(cairo_image_surface_get_data(surface.get()), cairo_image_surface_get_stride(surface.get()),
                     image.pixels.data(), image.width * 4, image.width, image.height);
  return image;
}

}  // namespace orvina::platform
