#pragma once

#include "QuvaSDK/Foundation/RTC/RtcManaging.h"
#include "QuvaSDK/Render/QuvaRealtimeVideoView.h"

#include <memory>

namespace quva {

// The local preview that the RTC engine draws itself, for cameras captured by the engine: places a
// canvas inside the SDK's view and binds the engine's preview to it through the RTC manager. Its
// owner (the camera controller) reads and writes the fields directly when it detaches or re-mirrors
// the preview. Main thread only; shared, because the view's update handler holds it weakly.
class RtcCameraPreviewPresenter : public std::enable_shared_from_this<RtcCameraPreviewPresenter> {
 public:
  RtcCameraPreviewPresenter(std::shared_ptr<RtcManaging> rtcManager, bool mirrored)
      : rtcManager(std::move(rtcManager)), sourceMirrored(mirrored) {}

  // Places the canvas (once per view), installs the view's update handler and binds the preview;
  // throws the RTC manager's refusal.
  void attach(const std::shared_ptr<QuvaRealtimeVideoView>& view, VideoContentMode mode);
  // Binds the preview again with the current mirroring; nothing without a live view and canvas.
  void update();
  // Only for the presenter's own view: unbinds the canvas and removes it from the view.
  void detach(const std::shared_ptr<QuvaRealtimeVideoView>& view);

  const std::shared_ptr<RtcManaging> rtcManager;
  std::weak_ptr<QuvaRealtimeVideoView> view;
  std::weak_ptr<RtcVideoView> canvasView;
  VideoContentMode contentMode = VideoContentMode::fill;
  bool sourceMirrored = false;
};

}  // namespace quva
