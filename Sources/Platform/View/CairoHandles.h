#pragma once

// Owners of the Cairo handles of the view kit; included by its .cpp files only.
#include <cairo.h>

#include <cstdint>
#include <memory>

namespace orvina::platform::cairo_handles {

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// A premultiplied ARGB32 image surface, or null when Cairo refuses it.
inline Surface imageSurface(std::int32_t width, std::int32_t height) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return surface;
}

}  // namespace orvina::platform::cairo_handles
