/*
 * Refuses each session request by throwing PlatformError with ENOTSUP, in line with isSupported()
 * returning false and makeConfiguration() returning none.
 */
#include "Platform/Media/FrameInterpolationPlatform.h"

#include "Platform/Errors/PlatformError.h"

#include <cerrno>

namespace orvina::platform {

std::unique_ptr<FrameInterpolationSession> UnsupportedFrameInterpolationPlatform::startSession(
    const FrameInterpolationConfiguration&) {
  throw PlatformError("FrameInterpolation", ENOTSUP, "Frame interpolation is not available on this system");
}

}  // namespace orvina::platform
