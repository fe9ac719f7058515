#pragma once

#include "QuvaSDK/Foundation/Media/VideoFrame.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <optional>

namespace quva {

// A rectangle in view coordinates; x and y are its minimum corner.
struct InteractionRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const InteractionRect&, const InteractionRect&) = default;
};

// Where media of one size is shown inside a view. Pure functions: any thread.
struct InteractionCoordinateMapper {
  // The centred rectangle of the media scaled to fit inside the viewport (`fit`) or to cover it
  // (`fill`, negative origin where it overflows); none for a non-finite or empty viewport, a media
  // side below 1, or an unusable scale.
  static std::optional<InteractionRect> displayedFrame(RealtimeSize viewportSize, RealtimeSize resolvedMediaSize,
                                                       VideoContentMode contentMode);
};

}  // namespace quva
