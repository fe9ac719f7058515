#pragma once

#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

namespace quva {

// The options of one realtime manager, fixed when it is made.
struct RealtimeConfiguration {
  RealtimeModel model{};
  // The remote video is interpolated to a higher frame rate where the platform supports it.
  bool isFrameInterpolationEnabled{};
  // Quality levels follow the measured network quality while generating.
  bool isAdaptiveQualityEnabled{};

  friend bool operator==(const RealtimeConfiguration&, const RealtimeConfiguration&) = default;
};

}  // namespace quva
