/*
 * Shares one OpenCV platform among all callers, built with default options on the first call,
 * thread-safely as a function-local static.
 */
#include "Platform/Interpolation/SystemFrameInterpolation.h"

#include "Platform/Interpolation/OpenCvFrameInterpolationPlatform.h"

namespace orvina::platform {

std::shared_ptr<FrameInterpolationPlatform> systemFrameInterpolationPlatform() {
  static const auto platform = std::make_shared<OpenCvFrameInterpolationPlatform>();
  return platform;
}

}  // namespace orvina::platform
