#pragma once

#include "Platform/Media/PixelOperations.h"

#include <cstdint>
#include <optional>

namespace orvina::platform::rtc_loopback {

// What the encoder makes of a source picture: the picture size it sends and the centred region of
// the source that fills it (cropped to the encoder's aspect ratio, so nothing is stretched).
struct VideoShape {
  std::int32_t width = 0;
  std::int32_t height = 0;
  CropRect crop;
  friend bool operator==(const VideoShape&, const VideoShape&) = default;
};

// The loopback engine's stand-in for an encoder's size and rate control: scales every sent picture
// to the configured encoder size (turned to the source's orientation when the orientation is
// adaptive) and lets through at most the configured frame rate. A value; used under its owner's lock.
class LoopbackVideoShaper {
 public:
  // A zero size keeps the source size; a zero rate lets every frame through.
  void configure(std::int32_t width, std::int32_t height, int frameRate, bool adaptiveOrientation);

  // Whether a frame stamped `timeNs` is sent; remembers it when it is. Frames are spaced by the
  // encoder's period, with a quarter period of slack for jitter in the source's time stamps.
  bool admit(std::int64_t timeNs);

  // The shape of a source picture (both sides even); none for an unusable source size.
  std::optional<VideoShape> shape(std::int32_t sourceWidth, std::int32_t sourceHeight) const;

 private:
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  bool adaptive_ = true;
  std::int64_t periodNs_ = 0;
  std::optional<std::int64_t> nextDueNs_;
};

}  // namespace orvina::platform::rtc_loopback
