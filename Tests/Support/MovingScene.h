#pragma once

// A moving test picture that can be rendered exactly at any moment: a textured background panned
// and a textured disc crossing it against the pan. Interpolated pictures are checked against the
// true one of their moment, and against the plain mix of their two neighbours, by PSNR.

#include "Platform/Media/PixelBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace orvina::testing {

class MovingScene {
 public:
  // The motion and the textures are the same in pixels at every size (the textures' shortest period
  // is some 30 pixels); the disc starts a quarter of the way across, half way down, with a radius of
  // 90 pixels or less on a smaller picture.
  MovingScene(std::int32_t width, std::int32_t height)
      : width_(width), height_(height), radius_(std::min(90.0, 0.3 * std::min(width, height))) {}

  // The BGRA picture at `time`, in frame intervals: between 0 and 1 the background moves 14 pixels
  // left and 5 up, the disc 22 right and 9 up.
  platform::PixelBuffer render(double time) const {
    platform::MutablePixelBuffer picture(platform::PixelFormat::bgra, width_, height_);
    auto plane = picture.plane(0);
    const double discX = 0.25 * width_ + 22 * time, discY = 0.5 * height_ - 9 * time;
    for (std::int32_t y = 0; y < height_; ++y) {
      std::uint8_t* row = plane.data + y * plane.bytesPerRow;
      for (std::int32_t x = 0; x < width_; ++x) {
        const double u = x + 14 * time, v = y + 5 * time;
        double blue = 128 + 50 * std::sin(u * 0.11) * std::cos(v * 0.07) + 40 * std::sin((u + 2 * v) * 0.031);
        double green = 128 + 60 * std::sin(u * 0.05 + v * 0.13);
        double red = 128 + 45 * std::cos(u * 0.083 - v * 0.021) + 30 * std::sin(v * 0.19);
        const double du = x - discX, dv = y - discY;
        // Coverage of the disc's edge, one pixel wide.
        const double cover = std::clamp(radius_ + 0.5 - std::hypot(du, dv), 0.0, 1.0);
        blue += cover * (40 + 30 * std::sin(du * 0.2) - blue);
        green += cover * (200 + 40 * std::cos(dv * 0.15) - green);
        red += cover * (60 + 50 * std::sin((du + dv) * 0.1) - red);
        std::uint8_t* pixel = row + 4 * x;
        pixel[0] = toByte(blue);
        pixel[1] = toByte(green);
        pixel[2] = toByte(red);
        pixel[3] = 255;
      }
    }
    return std::move(picture).freeze();
  }

 private:
  static std::uint8_t toByte(double value) { return std::uint8_t(std::clamp(std::lround(value), 0L, 255L)); }

  std::int32_t width_;
  std::int32_t height_;
  double radius_;
};

// PSNR in dB over the blue, green and red bytes of two BGRA pictures of one size; infinity when equal.
inline double psnr(const platform::PixelBuffer& a, const platform::PixelBuffer& b) {
  const auto pa = a.plane(0), pb = b.plane(0);
  double squares = 0;
  for (std::int32_t y = 0; y < a.height(); ++y) {
    for (std::int32_t x = 0; x < a.width(); ++x) {
      for (int channel = 0; channel < 3; ++channel) {
        const double d =
            double(pa.data[y * pa.bytesPerRow + 4 * x + channel]) - pb.data[y * pb.bytesPerRow + 4 * x + channel];
        squares += d * d;
      }
    }
  }
  if (squares == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 * 3.0 * a.width() * a.height() / squares);
}

// The plain 50/50 mix of two BGRA pictures of one size, rounded: what no interpolation shows.
inline platform::PixelBuffer mixOf(const platform::PixelBuffer& a, const platform::PixelBuffer& b) {
  platform::MutablePixelBuffer mixed(platform::PixelFormat::bgra, a.width(), a.height());
  const auto pa = a.plane(0), pb = b.plane(0);
  auto out = mixed.plane(0);
  for (std::int32_t y = 0; y < a.height(); ++y) {
    for (std::int32_t i = 0; i < 4 * a.width(); ++i) {
      out.data[y * out.bytesPerRow + i] =
          std::uint8_t((pa.data[y * pa.bytesPerRow + i] + pb.data[y * pb.bytesPerRow + i] + 1) / 2);
    }
  }
  return std::move(mixed).freeze();
}

}  // namespace orvina::testing
