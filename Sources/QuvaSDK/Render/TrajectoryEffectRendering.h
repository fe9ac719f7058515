#pragma once

#include "Platform/View/View.h"
#include "QuvaSDK/Render/Trajectory.h"

#include <memory>
#include <vector>

namespace quva {

// Draws the feedback of the user's drags over a remote video. The trajectory overlay adds view() as
// a child that always fills it and reports each trajectory's life, always with one element and on
// the main thread. An id may end twice; the second end is ignored. Main thread only.
class TrajectoryEffectRendering {
 public:
  virtual ~TrajectoryEffectRendering() = default;

  virtual std::shared_ptr<orvina::platform::View> view() = 0;
  virtual void renderBegan(const std::vector<TrajectoryPoint>& points) = 0;
  virtual void renderMoved(const std::vector<TrajectoryPoint>& points) = 0;
  virtual void renderEnded(const std::vector<TrajectoryID>& ids) = 0;
  // Forgets every trajectory and clears every effect.
  virtual void reset() = 0;
};

// Seconds of the media clock, as trajectory points and their renderers read it.
inline double mediaSeconds(orvina::platform::Clock::TimePoint time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace quva
