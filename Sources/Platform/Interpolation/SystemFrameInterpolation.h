#pragma once

#include "Platform/Media/FrameInterpolationPlatform.h"

#include <memory>

namespace orvina::platform {

// The frame interpolation of this machine (shared, never null): optical flow on OpenCV.
std::shared_ptr<FrameInterpolationPlatform> systemFrameInterpolationPlatform();

}  // namespace orvina::platform
