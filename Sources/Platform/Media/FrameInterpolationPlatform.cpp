#include "Platform/Media/FrameInterpolationPlatform.h"

#include "Platform/Errors/PlatformError.h"

#include <cerrno>

namespace orvina::platform {

std::unique_ptr<FrameInterpolationSession> UnsupportedFrameInterpolationPlatform::startSession(
    const FrameInterpolationConfiguration&) {
  throw PlatformError("FrameInterpolation", ENOTSUP, "Frame interpolation is not available on this system");
}

std::shared_ptr<FrameInterpolationPlatform> systemFrameInterpolationPlatform() {
  static const auto platform = std::make_shared<UnsupportedFrameInterpolationPlatform>();
  return platform;
}

}  // namespace orvina::platform
