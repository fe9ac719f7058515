/*
 * Chooses which source frames go out and which part of each picture fills the encoder's size.
 * admit() paces frames on a grid of due times that configure() clears, while shape() depends only
 * on the configured size and orientation.
 */
#include "Platform/RtcLoopback/LoopbackVideoShaper.h"

#include <algorithm>

namespace orvina::platform::rtc_loopback {
namespace {

std::int32_t even(std::int64_t value) { return std::int32_t(value & ~std::int64_t(1)); }

}  // namespace

void LoopbackVideoShaper::configure(std::int32_t width, std::int32_t height, int frameRate,
                                    bool adaptiveOrientation) {
  width_ = std::max<std::int32_t>(0, width);
  height_ = std::max<std::int32_t>(0, height);
  adaptive_ = adaptiveOrientation;
  periodNs_ = frameRate > 0 ? 1'000'000'000 / frameRate : 0;
  nextDueNs_.reset();
}

bool LoopbackVideoShaper::admit(std::int64_t timeNs) {
  if (periodNs_ == 0) return true;
  // At 30 frames per second the period is 33,333,333 ns, so a frame may come up to 8,333,333 ns
  // early.
  if (nextDueNs_ && timeNs < *nextDueNs_ - periodNs_ / 4) return false;
  // After a gap longer than a period, restart the grid at this frame instead of sending a burst.
  if (!nextDueNs_ || timeNs - *nextDueNs_ > periodNs_) {
    nextDueNs_ = timeNs + periodNs_;
  } else {
    *nextDueNs_ += periodNs_;
  }
  return true;
}

std::optional<VideoShape> LoopbackVideoShaper::shape(std::int32_t sourceWidth, std::int32_t sourceHeight) const {
  if (sourceWidth < 2 || sourceHeight < 2) return std::nullopt;
  std::int64_t width = width_ > 0 ? width_ : sourceWidth;
  std::int64_t height = height_ > 0 ? height_ : sourceHeight;
  // Swaps only when both sides are configured and the orientations differ; a square source counts
  // as landscape.
  if (adaptive_ && width_ > 0 && height_ > 0 && (sourceWidth < sourceHeight) != (width < height)) {
    std::swap(width, height);
  }
  VideoShape shape{even(width), even(height), {0, 0, even(sourceWidth), even(sourceHeight)}};
  if (shape.width < 2 || shape.height < 2) return std::nullopt;
  // Crop the longer side of the source to the encoder's aspect ratio, centred.
  if (std::int64_t(sourceWidth) * shape.height > std::int64_t(sourceHeight) * shape.width) {
    // The products are 64-bit so that large sizes cannot overflow. A 1280x720 source for a 640x640
    // encoder keeps 720 columns, starting at x = 280.
    shape.crop.width = std::max(2, even(std::int64_t(sourceHeight) * shape.width / shape.height));
    shape.crop.x = even((sourceWidth - shape.crop.width) / 2);
  } else {
    shape.crop.height = std::max(2, even(std::int64_t(sourceWidth) * shape.height / shape.width));
    shape.crop.y = even((sourceHeight - shape.crop.height) / 2);
  }
  return shape;
}

}  // namespace orvina::platform::rtc_loopback
