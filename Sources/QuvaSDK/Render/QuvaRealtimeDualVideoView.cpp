/*
 * Stacks two video views in a black, clipping container and keeps the upper one, which plays the
 * remote track, out of sight until that track has displayed a frame. Each change of remote track
 * hides the view and arms a frame handler before the track is attached; the handler's first valid
 * call disarms it, reveals the view and may start a fade. The local track is passed straight on.
 * Handlers reach the dual view through a weak pointer, so a shared_ptr must own it before it is
 * configured.
 */
#include "QuvaSDK/Render/QuvaRealtimeDualVideoView.h"

#include <chrono>
#include <cmath>

namespace quva {

std::shared_ptr<QuvaRealtimeDualVideoView> QuvaRealtimeDualVideoView::make(
    orvina::platform::Executor mainExecutor, orvina::platform::Sleeper& sleeper, const orvina::platform::Clock& clock,
    std::shared_ptr<RealtimeVideoTrack> localTrack, std::shared_ptr<RealtimeVideoTrack> remoteTrack,
    VideoContentMode contentMode, double remoteVideoFadeInDuration, bool interactionEnabled) {
  std::shared_ptr<QuvaRealtimeDualVideoView> view(
      new QuvaRealtimeDualVideoView(clock, KitRealtimeVideoView::make(mainExecutor, sleeper, clock),
                                    KitRealtimeVideoView::make(mainExecutor, sleeper, clock)));
  view->localTrack_ = std::move(localTrack);
  view->remoteTrack_ = std::move(remoteTrack);
  view->contentMode_ = contentMode;
  view->remoteVideoFadeInDuration = remoteVideoFadeInDuration;
  view->remoteView_->setInteractionEnabled(interactionEnabled);
  // Kept out of the constructor: weak_from_this() is empty until a shared_ptr owns the object, and
  // a handler armed with an empty pointer would never reveal the remote view. It also reads the
  // fields set above.
  view->configureView();
  return view;
}

QuvaRealtimeDualVideoView::QuvaRealtimeDualVideoView(const orvina::platform::Clock& clock,
                                                     std::shared_ptr<KitRealtimeVideoView> local,
                                                     std::shared_ptr<KitRealtimeVideoView> remote)
    : clock_(clock), localView_(std::move(local)), remoteView_(std::move(remote)) {}

// The inner views and the container are handed out as shared pointers and may outlive this object,
// so the handler is dropped and the container leaves its superview here.
QuvaRealtimeDualVideoView::~QuvaRealtimeDualVideoView() {
  remoteView_->frameDisplayHandler = nullptr;
  kitView_->removeFromSuperview();
}

void QuvaRealtimeDualVideoView::configureView() {
  kitView_ = std::make_shared<orvina::platform::View>();
  kitView_->backgroundColor = orvina::platform::Color::black();
  kitView_->clipsToBounds = true;
  // The order sets the stacking: the remote view is added last and so lies on top.
  for (const auto& subview : {localView_, remoteView_}) {
    subview->kitView()->setFrame(kitView_->bounds());
    subview->kitView()->resizesWithSuperview = true;
    kitView_->addSubview(subview->kitView());
  }
  localView_->setVideoContentMode(contentMode_);
  remoteView_->setVideoContentMode(contentMode_);
  localView_->setTrack(localTrack_);
  updateRemoteTrack();
}

void QuvaRealtimeDualVideoView::setLocalTrack(std::shared_ptr<RealtimeVideoTrack> track) {
  localTrack_ = std::move(track);
  localView_->setTrack(localTrack_);
}

void QuvaRealtimeDualVideoView::setRemoteTrack(std::shared_ptr<RealtimeVideoTrack> track) {
  // Setting the same track again must not hide a picture already showing and fade it in a second
  // time.
  if (track == remoteTrack_) return;
  remoteTrack_ = std::move(track);
  updateRemoteTrack();
}

void QuvaRealtimeDualVideoView::setVideoContentMode(VideoContentMode mode) {
  contentMode_ = mode;
  localView_->setVideoContentMode(mode);
  remoteView_->setVideoContentMode(mode);
}

// Hides first, then detaches the old track, then arms the handler and attaches the new track.
// Without a new track it stops halfway, leaving the view hidden with no handler.
void QuvaRealtimeDualVideoView::updateRemoteTrack() {
  remoteView_->frameDisplayHandler = nullptr;
  auto& remote = *remoteView_->kitView();
  remote.removeAllAnimations();
  remote.alpha = 0;
  remote.setHidden(true);
  remoteView_->setTrack(nullptr);
  if (!remoteTrack_) return;
  // Weak on both sides: a frame of a track replaced meanwhile, or after the dual view is gone,
  // reveals nothing.
  std::weak_ptr<QuvaRealtimeDualVideoView> weakSelf = weak_from_this();
  std::weak_ptr<RealtimeVideoTrack> weakTrack = remoteTrack_;
  remoteView_->frameDisplayHandler = [weakSelf, weakTrack] {
    const auto self = weakSelf.lock();
    const auto track = weakTrack.lock();
    if (!self || !track || self->remoteTrack_ != track) return;
    self->showRemoteVideo();
  };
  // Attached last, so the handler is in place even if the track's first frame is displayed
  // straight away.
  remoteView_->setTrack(remoteTrack_);
}

void QuvaRealtimeDualVideoView::showRemoteVideo() {
  // One reveal per track: later frames find no handler, so they cannot restart the fade.
  remoteView_->frameDisplayHandler = nullptr;
  auto& remote = *remoteView_->kitView();
  if (!remote.isHidden && remote.alpha >= 1) return;
  remote.removeAllAnimations();
  remote.setHidden(false);
  // The final value is set at once and the fade merely plays over it, so the view stays visible
  // when the animation ends or is removed.
  remote.alpha = 1;
  const double duration = remoteVideoFadeInDuration;
  // Written as a negation so that NaN is caught too. 0.3 goes on to the fade; 0, -1, NaN and
  // infinity show the video at once, and an infinite value never reaches the duration cast.
  if (!(std::isfinite(duration) && duration > 0)) return;
  orvina::platform::ViewAnimation fade;
  fade.keyPath = "opacity";
  fade.fromValue = 0;
  fade.toValue = 1;
  fade.beginTime = clock_.now();
  fade.easeInEaseOut = true;
  fade.duration = std::chrono::duration_cast<orvina::platform::Clock::Duration>(std::chrono::duration<double>(duration));
  remote.addAnimation(kFadeInKey, fade);
}

}  // namespace quva
