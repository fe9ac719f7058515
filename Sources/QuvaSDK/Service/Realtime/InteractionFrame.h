#pragma once

#include "QuvaSDK/Foundation/Media/VideoFrame.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <vector>

namespace quva {

// One batch of pointer positions over the SDK's video view, as the view saw them.
struct InteractionFrame {
  std::vector<RealtimePoint> points;  // view coordinates
  RealtimeSize viewportSize;          // the view's size
  VideoContentMode contentMode = VideoContentMode::fit;  // how the media is shown in the view
};

}  // namespace quva
