/*
 * Computes where scaled media lands inside a view, centred on both axes, or nothing when the sizes
 * give no usable scale.
 */
#include "QuvaSDK/Service/Realtime/InteractionCoordinateMapper.h"

#include <algorithm>
#include <cmath>

namespace quva {

std::optional<InteractionRect> InteractionCoordinateMapper::displayedFrame(RealtimeSize viewportSize,
                                                                           RealtimeSize resolvedMediaSize,
                                                                           VideoContentMode contentMode) {
  const double vw = viewportSize.width;
  const double vh = viewportSize.height;
  const double mw = resolvedMediaSize.width;
  const double mh = resolvedMediaSize.height;
  if (!std::isfinite(vw) || !std::isfinite(vh) || !std::isfinite(mw) || !std::isfinite(mh)) return std::nullopt;
  if (!(vw > 0) || !(vh > 0) || !(mw >= 1) || !(mh >= 1)) return std::nullopt;
  const double s = vw / mw;
  const double t = vh / mh;
  // A 100x100 viewport over 200x100 media gives ratios 0.5 and 1: fit takes 0.5 for a 100x50 frame
  // at (0, 25), fill takes 1 for a 200x100 frame at (-50, 0).
  const double scale = contentMode == VideoContentMode::fit ? std::min(s, t) : std::max(s, t);
  if (!std::isfinite(scale) || !(scale > 0)) return std::nullopt;
  const double width = mw * scale;
  const double height = mh * scale;
  return InteractionRect{(vw - width) * 0.5, (vh - height) * 0.5, width, height};
}

}  // namespace quva
