#pragma once

#include "Platform/Media/FrameInterpolationPlatform.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace quva {

// Decides beforehand whether remote video of a size can be interpolated on a frame interpolation
// platform (the machine's is wired in by the realtime factory). Thread-safe: holds only the shared
// platform.
class FrameInterpolationSupport {
 public:
  explicit FrameInterpolationSupport(std::shared_ptr<orvina::platform::FrameInterpolationPlatform> platform);

  // The dimension as an integer when it is finite, above 0, below 2^63 and whole; none otherwise.
  static std::optional<std::int64_t> integralDimension(double dimension);

  // True when the platform interpolates at all, both dimensions are integral and a configuration
  // with one interpolated frame exists for them. Callers apply their own size limit first.
  bool supportsInterpolation(double width, double height) const;

  const std::shared_ptr<orvina::platform::FrameInterpolationPlatform>& platform() const { return platform_; }

 private:
  std::shared_ptr<orvina::platform::FrameInterpolationPlatform> platform_;
};

}  // namespace quva
