#pragma once

#include "QuvaSDK/Render/KitRealtimeVideoView.h"

#include <memory>

namespace quva {

// The user's local track and the generated remote track stacked in one place on the view kit: the
// local view at the bottom, the remote view on top, both filling the dual view. The remote view is
// hidden (alpha 0) from each change of remote track until that track's first frame is on screen,
// then fades in over remoteVideoFadeInDuration seconds (an "opacity" record under
// "remoteVideoFadeIn"; none at once for 0 or less). Interaction, mirroring and the trajectory renderer
// are the remote view's. Main thread only.
class QuvaRealtimeDualVideoView : public std::enable_shared_from_this<QuvaRealtimeDualVideoView> {
 public:
  static constexpr const char* kFadeInKey = "remoteVideoFadeIn";

  static std::shared_ptr<QuvaRealtimeDualVideoView> make(orvina::platform::Executor mainExecutor,
                                                         orvina::platform::Sleeper& sleeper,
                                                         const orvina::platform::Clock& clock,
                                                         std::shared_ptr<RealtimeVideoTrack> localTrack = nullptr,
                                                         std::shared_ptr<RealtimeVideoTrack> remoteTrack = nullptr,
                                                         VideoContentMode contentMode = VideoContentMode::fill,
                                                         double remoteVideoFadeInDuration = 0.3,
                                                         bool interactionEnabled = true);
  ~QuvaRealtimeDualVideoView();

  const std::shared_ptr<orvina::platform::View>& kitView() const { return kitView_; }

  const std::shared_ptr<RealtimeVideoTrack>& localTrack() const { return localTrack_; }
  void setLocalTrack(std::shared_ptr<RealtimeVideoTrack> track);
  const std::shared_ptr<RealtimeVideoTrack>& remoteTrack() const { return remoteTrack_; }
  void setRemoteTrack(std::shared_ptr<RealtimeVideoTrack> track);
  VideoContentMode videoContentMode() const { return contentMode_; }
  void setVideoContentMode(VideoContentMode mode);
  double remoteVideoFadeInDuration = 0.3;

  bool isInteractionEnabled() const { return remoteView_->isInteractionEnabled(); }
  void setInteractionEnabled(bool enabled) { remoteView_->setInteractionEnabled(enabled); }
  bool isMirrored() const { return remoteView_->isMirrored(); }
  void setMirrored(bool mirrored) { remoteView_->setMirrored(mirrored); }
  const std::shared_ptr<TrajectoryEffectRendering>& trajectoryRenderer() const {
    return remoteView_->trajectoryRenderer();
  }
  void setTrajectoryRenderer(std::shared_ptr<TrajectoryEffectRendering> renderer) {
    remoteView_->setTrajectoryRenderer(std::move(renderer));
  }

  const std::shared_ptr<KitRealtimeVideoView>& localVideoView() const { return localView_; }
  const std::shared_ptr<KitRealtimeVideoView>& remoteVideoView() const { return remoteView_; }

 private:
  QuvaRealtimeDualVideoView(const orvina::platform::Clock& clock, std::shared_ptr<KitRealtimeVideoView> local,
                            std::shared_ptr<KitRealtimeVideoView> remote);
  void configureView();
  void updateRemoteTrack();
  void showRemoteVideo();

  const orvina::platform::Clock& clock_;
  std::shared_ptr<RealtimeVideoTrack> localTrack_;
  std::shared_ptr<RealtimeVideoTrack> remoteTrack_;
  VideoContentMode contentMode_ = VideoContentMode::fill;
  const std::shared_ptr<KitRealtimeVideoView> localView_;
  const std::shared_ptr<KitRealtimeVideoView> remoteView_;
  std::shared_ptr<orvina::platform::View> kitView_;
};

}  // namespace quva
