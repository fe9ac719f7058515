// The machine's realtime platform with its frame interpolation: the one place that names it, kept
// apart from the factory so that a program that never interpolates links neither it nor OpenCV.

#include "Platform/Interpolation/SystemFrameInterpolation.h"
#include "QuvaSDK/Realtime/QuvaRealtimeFactory.h"

namespace quva {

QuvaRealtimeFactory::Platform QuvaRealtimeFactory::Platform::live() {
  return live(orvina::platform::systemFrameInterpolationPlatform());
}

QuvaRealtimeComponents QuvaRealtimeFactory::make(const RealtimeConfiguration& options,
                                                 std::shared_ptr<ApiServicing> apiService,
                                                 const QuvaRuntime& runtime) {
  return make(options, std::move(apiService), runtime, Platform::live());
}

}  // namespace quva
