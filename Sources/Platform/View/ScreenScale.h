#pragma once

#include <optional>

namespace orvina::platform {

// The scale used when neither a window nor a screen tells one: a Retina display's 2.0.
inline constexpr double kDefaultScreenScale = 2.0;

// The backing scale to draw at: the given one when there is one and it is positive, else 2.0.
inline double effectiveScreenScale(std::optional<double> backingScale) {
  return backingScale && *backingScale > 0 ? *backingScale : kDefaultScreenScale;
}

}  // namespace orvina::platform
