#pragma once

#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <optional>
#include <string>

namespace orvina::video {

// Brings frames of any size to one fixed BGRA size over a background colour, makes the plain
// privacy frame, and encodes JPEG previews. Used by one owner on one thread at a time; the frames
// it returns are immutable values that any thread may read.
class NativePixelRenderer {
 public:
  // The background and privacy colour, opaque.
  static constexpr std::uint8_t kBackgroundRed = 24;
  static constexpr std::uint8_t kBackgroundGreen = 20;
  static constexpr std::uint8_t kBackgroundBlue = 33;
  // Output buffers kept ready, and the most that may be alive at once.
  static constexpr std::size_t kMinimumKeptBuffers = 3;
  static constexpr std::size_t kMaximumLiveBuffers = 8;

  // Throws NativeVideoFailure(frameFailed) when the size cannot make a pool.
  NativePixelRenderer(std::int32_t width, std::int32_t height);

  // A frame of exactly the renderer's size: `source` itself when it already has that size;
  // otherwise `source` scaled to cover the output (cut at two edges) or to fit inside it (the
  // background at two edges), centred; the plain background without a source. Throws
  // NativeVideoFailure(frameFailed) when no output buffer is free or the source cannot be drawn.
  platform::PixelBuffer render(const std::optional<platform::PixelBuffer>& source, bool cover);

  // "data:image/jpeg;base64," and a JPEG of the frame, at most 640 pixels on its longer side,
  // quality 0.65; the empty string when encoding fails.
  static std::string preview(const platform::PixelBuffer& frame);

  std::int32_t width() const noexcept { return width_; }
  std::int32_t height() const noexcept { return height_; }

 private:
  std::int32_t width_;
  std::int32_t height_;
  std::optional<platform::PixelBufferPool> pool_;
};

}  // namespace orvina::video
