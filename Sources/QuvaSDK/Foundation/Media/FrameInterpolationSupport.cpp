/*
 * Answers whether a size can be interpolated by asking the platform for a configuration, after
 * ruling out dimensions that are not whole positive numbers.
 */
#include "QuvaSDK/Foundation/Media/FrameInterpolationSupport.h"

#include <cmath>
#include <limits>

namespace quva {

FrameInterpolationSupport::FrameInterpolationSupport(
    std::shared_ptr<orvina::platform::FrameInterpolationPlatform> platform)
    : platform_(std::move(platform)) {}

std::optional<std::int64_t> FrameInterpolationSupport::integralDimension(double dimension) {
  // 2^63 is exact in a double; anything below it converts to int64 without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  // The range test precedes the cast, which would be undefined for NaN or values beyond int64.
  if (!std::isfinite(dimension) || dimension <= 0 || dimension >= kLimit) return std::nullopt;
  if (dimension != std::round(dimension)) return std::nullopt;
  return static_cast<std::int64_t>(dimension);
}

bool FrameInterpolationSupport::supportsInterpolation(double width, double height) const {
  if (!platform_->isSupported()) return false;
  const auto w = integralDimension(width);
  const auto h = integralDimension(height);
  if (!w || !h) return false;
  constexpr std::int64_t kMaxSide = std::numeric_limits<std::int32_t>::max();
  // Checked before narrowing: 4294967297 would otherwise turn into 1 and ask about the wrong size.
  if (*w > kMaxSide || *h > kMaxSide) return false;
  return platform_->makeConfiguration(std::int32_t(*w), std::int32_t(*h), 1).has_value();
}

}  // namespace quva
