#pragma once

#include "QuvaSDK/Foundation/Media/Geometry.h"
#include "QuvaSDK/Foundation/Media/VideoFrame.h"

#include <vector>

namespace quva {

// One batch of the user's pointer positions over a video view, as the view's trajectory overlay
// samples them: the points in the view's own coordinates, the view's size, and how the media is
// shown in it. The interaction controller maps them onto the displayed media. A value; any thread.
struct InteractionFrame {
  std::vector<Point2D> points;
  Size2D viewportSize;
  VideoContentMode contentMode = VideoContentMode::fill;
  friend bool operator==(const InteractionFrame&, const InteractionFrame&) = default;
};

}  // namespace quva
