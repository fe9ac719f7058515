#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/View/RepeatingTimer.h"
#include "Platform/View/View.h"
#include "Platform/View/ViewNotifications.h"
#include "QuvaSDK/Render/TrajectoryEffectRendering.h"
#include "QuvaSDK/Render/TrajectoryOverlay.h"
#include "QuvaSDK/Service/Realtime/InteractionCoordinateMapper.h"

#include <memory>
#include <optional>

namespace quva {

// The transparent view over a remote video that turns a left-button drag inside the visible part of
// the video into a trajectory: the latest point is sampled every 1/30 s (and once at the press and
// the release) and submitted to the track's binding, which hands it to the interaction listener.
// It hosts the effect renderer's view, filling it, and tells the renderer when a trajectory begins,
// moves, ends or is cancelled.
//
// Interaction is possible only while the binding enables it, the hosting view requests it, the view
// is shown in a window and the media lands on a non-empty part of the bounds. Any change of the
// hosting view's settings, a resize, leaving the window, hiding, Escape, the application resigning
// active or the own window resigning key ends the trajectory without sending more. Clicks it does
// not take reach the views below. Main thread only.
class TrajectoryOverlayView final : public orvina::platform::View, public TrajectoryOverlay {
 public:
  static constexpr double kSamplesPerSecond = 30;

  static std::shared_ptr<TrajectoryOverlayView> make(
      std::shared_ptr<TrajectoryEffectRendering> renderer, orvina::platform::Executor mainExecutor,
      orvina::platform::Sleeper& sleeper, const orvina::platform::Clock& clock,
      orvina::platform::NotificationCenter& notifications = orvina::platform::NotificationCenter::shared());
  ~TrajectoryOverlayView() override;

  void configure(VideoContentMode contentMode, bool mirrored, bool requested);

  // TrajectoryOverlay
  std::shared_ptr<TrajectoryBinding> binding() const override { return binding_.lock(); }
  void setBinding(std::shared_ptr<TrajectoryBinding> binding) override { binding_ = binding; }
  bool isEnabled() const override { return enabled_; }
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  std::optional<RealtimeSize> resolvedMediaSize() const override { return resolvedMediaSize_; }
  void setResolvedMediaSize(std::optional<RealtimeSize> size) override { resolvedMediaSize_ = size; }
  void cancelInteraction() override;

  // View
  View* hitTest(orvina::platform::Point point) override;
  void pointerEvent(const orvina::platform::PointerEvent& event) override;
  void escapePressed() override { cancelInteraction(); }
  bool acceptsFirstResponder() const override { return true; }

  bool isAvailable() const;
  bool isRequested() const { return requested_; }
  bool isMirroredByHost() const { return mirrored_; }
  VideoContentMode contentMode() const { return contentMode_; }
  const std::optional<TrajectoryPoint>& activePoint() const { return activePoint_; }
  bool isSampling() const { return sampler_ != nullptr; }
  const std::shared_ptr<TrajectoryEffectRendering>& renderer() const { return renderer_; }
  // Ends the trajectory in progress and hosts `renderer`'s view instead of the current one's.
  void setRenderer(std::shared_ptr<TrajectoryEffectRendering> renderer);
  // The media rectangle in the overlay's coordinates, and its part inside the bounds.
  std::optional<InteractionRect> displayedFrame() const;
  std::optional<InteractionRect> visibleRect() const;

 protected:
  void layout() override;
  void viewDidMoveToWindow() override;
  void viewDidHide() override { cancelInteraction(); }

 private:
  TrajectoryOverlayView(std::shared_ptr<TrajectoryEffectRendering> renderer, orvina::platform::Executor mainExecutor,
                        orvina::platform::Sleeper& sleeper, const orvina::platform::Clock& clock);
  void hostRendererView();
  std::optional<TrajectoryPoint> makePoint(orvina::platform::Point locationInWindow, const TrajectoryID& id,
                                           bool clamp) const;
  void mouseDown(const orvina::platform::PointerEvent& event);
  void mouseDragged(const orvina::platform::PointerEvent& event);
  void mouseUp(const orvina::platform::PointerEvent& event);
  void sample();
  std::shared_ptr<TrajectoryOverlayView> self() {
    return std::static_pointer_cast<TrajectoryOverlayView>(shared_from_this());
  }

  const orvina::platform::Executor mainExecutor_;
  orvina::platform::Sleeper& sleeper_;
  const orvina::platform::Clock& clock_;
  std::weak_ptr<TrajectoryBinding> binding_;
  bool enabled_ = false;
  bool requested_ = true;
  bool mirrored_ = false;
  VideoContentMode contentMode_ = VideoContentMode::fill;
  std::optional<RealtimeSize> resolvedMediaSize_;
  orvina::platform::Size previousViewport_;
  std::optional<TrajectoryPoint> activePoint_;
  std::unique_ptr<orvina::platform::RepeatingTimer> sampler_;
  std::shared_ptr<TrajectoryEffectRendering> renderer_;
  orvina::platform::NotificationCenter::Observation resignActive_;
  orvina::platform::NotificationCenter::Observation resignKey_;
};

}  // namespace quva
