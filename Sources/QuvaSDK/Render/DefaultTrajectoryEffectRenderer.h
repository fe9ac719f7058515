#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/View/RepeatingTimer.h"
#include "Platform/View/TrailCanvas.h"
#include "Platform/View/View.h"
#include "QuvaSDK/Render/TrajectoryEffectRendering.h"

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace quva {

// The built-in drag feedback: a glowing green trail that follows every pressed trajectory and fades
// by 5% each 1/60 s tick, and at each pressed position a touch marker (two pulsing rings, four
// orbiting sparkles, a soft glow and a white dot) that animates with the render time.
//
// The trail lives in one off-screen canvas at the window's backing scale (2.0 without a window): a
// move of at least half a point adds one three-stroke segment, each tick one fade. The 65th tick
// without a pressed trajectory clears the canvas and stops the timer, which runs only while there
// is something to animate. A change of the view's pixel size or scale drops the trail; leaving the
// window resets everything. The view never takes pointer events. Main thread only.
class DefaultTrajectoryEffectRenderer final : public orvina::platform::View, public TrajectoryEffectRendering {
 public:
  static constexpr int kIdleTicksBeforeClear = 65;
  static constexpr double kFadeShare = 0.05;

  static std::shared_ptr<DefaultTrajectoryEffectRenderer> make(orvina::platform::Executor mainExecutor,
                                                               orvina::platform::Sleeper& sleeper,
                                                               orvina::platform::Rect frame = {});
  ~DefaultTrajectoryEffectRenderer() override;

  std::shared_ptr<orvina::platform::View> view() override { return shared_from_this(); }
  void renderBegan(const std::vector<TrajectoryPoint>& points) override;
  void renderMoved(const std::vector<TrajectoryPoint>& points) override;
  void renderEnded(const std::vector<TrajectoryID>& ids) override;
  void reset() override;

  View* hitTest(orvina::platform::Point) override { return nullptr; }
  void draw(orvina::platform::Canvas& canvas, orvina::platform::Clock::TimePoint time) override;

  // Driven by the timer; public so that the state can be read after each one.
  void tick();

  std::size_t activeTrajectoryCount() const { return active_.size(); }
  bool hasTrailPixels() const { return hasTrailPixels_; }
  int idleFadeFrameCount() const { return idleFadeFrameCount_; }
  bool isAnimating() const { return displayLink_ != nullptr; }
  const orvina::platform::TrailCanvas* trailCanvas() const { return trail_.get(); }

 protected:
  void layout() override;
  void viewDidMoveToWindow() override;

 private:
  struct ActiveTrajectory {
    orvina::platform::Point location;
    double startTime = 0;
  };

  DefaultTrajectoryEffectRenderer(orvina::platform::Executor mainExecutor, orvina::platform::Sleeper& sleeper,
                                  orvina::platform::Rect frame);
  void rebuildTrailBitmapIfNeeded();
  void drawTrailSegment(orvina::platform::Point from, orvina::platform::Point to);
  void startDisplayLink();
  void fadeTrailBitmap();
  void drawTouchEffects(orvina::platform::Canvas& canvas, double now) const;

  const orvina::platform::Executor mainExecutor_;
  orvina::platform::Sleeper& sleeper_;
  std::unordered_map<TrajectoryID, ActiveTrajectory> active_;
  std::unique_ptr<orvina::platform::TrailCanvas> trail_;
  bool hasTrailPixels_ = false;
  int idleFadeFrameCount_ = 0;
  std::unique_ptr<orvina::platform::RepeatingTimer> displayLink_;
};

}  // namespace quva
