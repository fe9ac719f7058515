/*
 * Connects one video track to a kit view and shows its frames. Window moves, track changes and
 * mode changes all lead to attachCurrentTrackIfNeeded(), which attaches through the registry's
 * binding; leaving the window, changing the track or releasing the view leads to detach(). The
 * binding side then calls back to prepare, feed and clear the display layer. attachedTrack_
 * records what is really attached, while track_ is what the embedder wants, so the two differ
 * outside a window or after a failed attach. Mirroring and content mode are kept here and pushed
 * to the layer and the overlay when they change.
 */
#include "QuvaSDK/Render/KitRealtimeVideoView.h"

#include "Platform/Async/ExecutorCheck.h"
#include "QuvaSDK/Foundation/Logging/RenderingFailureLog.h"
#include "QuvaSDK/Render/DefaultTrajectoryEffectRenderer.h"
#include "QuvaSDK/Render/NativePreviewCanvasView.h"
#include "QuvaSDK/Render/RenderErrorMessages.h"
#include "QuvaSDK/Render/TrajectoryBinding.h"
#include "QuvaSDK/Render/TrajectoryOverlayView.h"
#include "QuvaSDK/Render/VideoRenderRegistry.h"

#include <boost/asio/post.hpp>

namespace quva {

namespace {

using orvina::platform::Color;
using orvina::platform::DisplaySample;
using orvina::platform::DisplayTimebase;
using orvina::platform::SoftwareDisplayLayer;
using orvina::platform::VideoGravity;

constexpr std::string_view kAttachFailedTitle = "绑定视频视图失败 (Failed to Attach Video View)";
constexpr std::string_view kDetachFailedTitle = "解除视频视图失败 (Failed to Detach Video View)";
// The slot a remote frame without a usable duration reserves.
const MediaTime kDefaultFrameDuration(1, 24);

}  // namespace

// The kit side of the view: passes window moves and layout to its owner while the owner lives.
class KitRealtimeVideoView::HostView final : public orvina::platform::View {
 public:
  // Weak, because the owner holds this view and a strong reference back would keep both alive. The
  // superview may also keep this view longer than its owner lives.
  explicit HostView(std::weak_ptr<KitRealtimeVideoView> owner) : owner_(std::move(owner)) {
    backgroundColor = Color::black();
    clipsToBounds = true;
  }

 protected:
  void viewDidMoveToWindow() override {
    if (const auto owner = owner_.lock()) owner->viewDidMoveToWindow();
  }
  void layout() override {
    if (const auto owner = owner_.lock()) owner->layout();
  }

 private:
  std::weak_ptr<KitRealtimeVideoView> owner_;
};

KitRealtimeVideoView::KitRealtimeVideoView(orvina::platform::Executor mainExecutor, orvina::platform::Sleeper& sleeper,
                                           const orvina::platform::Clock& clock)
    : mainExecutor_(std::move(mainExecutor)), sleeper_(sleeper), clock_(clock) {}

std::shared_ptr<KitRealtimeVideoView> KitRealtimeVideoView::make(orvina::platform::Executor mainExecutor,
                                                                 orvina::platform::Sleeper& sleeper,
                                                                 const orvina::platform::Clock& clock,
                                                                 std::shared_ptr<RealtimeVideoTrack> track,
                                                                 VideoContentMode contentMode,
                                                                 bool interactionEnabled) {
  std::shared_ptr<KitRealtimeVideoView> view(new KitRealtimeVideoView(std::move(mainExecutor), sleeper, clock));
  // Stored without their change effects: the view is in no window yet.
  view->track_ = std::move(track);
  view->contentMode_ = contentMode;
  view->interactionEnabled_ = interactionEnabled;
  // The view must already be in a shared_ptr here, since the host takes a weak pointer to it.
  view->kitView_ = std::make_shared<HostView>(view);
  // The embedder holds the view through a handle of its own: once the handle's last copy goes,
  // release() still has the view's own ownership to hand to the binding's detach handler, which a
  // destructor no longer could (the binding and its owners know the view only weakly).
  const auto handle = std::make_shared<ReleaseHandle>(view);
  // An aliasing pointer: it points at the view but counts references to the handle. Pointers from
  // shared_from_this() share the view's own count instead, so one held by a binding does not delay
  // the release.
  return std::shared_ptr<KitRealtimeVideoView>(handle, view.get());
}

KitRealtimeVideoView::ReleaseHandle::~ReleaseHandle() {
  // The detach handlers are main-thread code: a handle dropped elsewhere releases the view there.
  const auto main = view->mainExecutor_;
  if (orvina::platform::runningInThisThread(main)) {
    view->release();
  } else {
    // The task takes over the ownership, so the view lives until release() has run on the main
    // executor.
    boost::asio::post(main, [released = std::move(view)] { released->release(); });
  }
}

void KitRealtimeVideoView::release() {
  // Needs a living shared owner, because detach() calls shared_from_this(). With nothing attached
  // the lock gives null and detach() returns at once.
  detach(attachedTrack_.lock());
  kitView_->removeFromSuperview();
}

KitRealtimeVideoView::~KitRealtimeVideoView() { kitView_->removeFromSuperview(); }

void KitRealtimeVideoView::setTrack(std::shared_ptr<RealtimeVideoTrack> track) {
  if (track == track_) return;
  // Keeps the old track alive through the detach: attachedTrack_ is only weak, and if it expired
  // here detach() would find no match and leave the old binding in place.
  const auto previous = std::exchange(track_, std::move(track));
  detach(previous);
  attachCurrentTrackIfNeeded();
}

void KitRealtimeVideoView::setVideoContentMode(VideoContentMode mode) {
  if (mode == contentMode_) return;
  contentMode_ = mode;
  // Attaching again is how a new mode reaches the binding. The overlay is configured separately
  // below, as this call does nothing without a window, track or binding.
  attachCurrentTrackIfNeeded();
  reconfigureOverlay();
}

void KitRealtimeVideoView::setInteractionEnabled(bool enabled) {
  interactionEnabled_ = enabled;
  reconfigureOverlay();
}

void KitRealtimeVideoView::setMirrored(bool mirrored) {
  mirrored_ = mirrored;
  // Mirroring is an "or" of the embedder's setting and the source's, so two true values do not
  // cancel out.
  if (layer_) layer_->isMirrored = effectivelyMirrored();
  // Copied first: the handler may replace or clear itself.
  if (const auto handler = nativePreviewUpdateHandler_) handler();
  reconfigureOverlay();
}

std::shared_ptr<TrajectoryEffectRendering> KitRealtimeVideoView::rendererToInstall() const {
  if (trajectoryRenderer_) return trajectoryRenderer_;
  return DefaultTrajectoryEffectRenderer::make(mainExecutor_, sleeper_);
}

void KitRealtimeVideoView::setTrajectoryRenderer(std::shared_ptr<TrajectoryEffectRendering> renderer) {
  const auto previous = std::exchange(trajectoryRenderer_, std::move(renderer));
  // Without an overlay the renderer is only stored; attachTrajectory() picks it up when it makes
  // one. Clearing a custom renderer while an overlay exists installs a new default.
  if (previous == trajectoryRenderer_ || !overlay_) return;
  const auto next = rendererToInstall();
  if (overlay_->renderer() == next) return;
  overlay_->setRenderer(next);
}

void KitRealtimeVideoView::attachTrajectory(const RealtimeVideoTrack& track) {
  const auto binding = TrajectoryRegistry::shared().binding(track);
  // A track without a trajectory binding gets no overlay.
  if (!binding) return;
  if (!overlay_) {
    overlay_ = TrajectoryOverlayView::make(rendererToInstall(), mainExecutor_, sleeper_, clock_);
    overlay_->setFrame(kitView_->bounds());
    overlay_->resizesWithSuperview = true;
    kitView_->addSubview(overlay_);
  }
  // Repeated attaches of the same track end here without touching the binding. For a different
  // one, the old binding lets go of the overlay before the new one takes it, so two never drive it
  // together.
  if (trajectoryBinding_.lock() != binding) {
    if (const auto old = trajectoryBinding_.lock()) old->detach(overlay_);
    trajectoryBinding_ = binding;
    binding->attach(overlay_);
  }
  reconfigureOverlay();
}

void KitRealtimeVideoView::reconfigureOverlay() {
  if (overlay_) overlay_->configure(contentMode_, effectivelyMirrored(), interactionEnabled_);
}

void KitRealtimeVideoView::prepareDecodedVideoPreview(VideoContentMode contentMode) {
  if (!layer_) {
    layer_ = std::make_shared<SoftwareDisplayLayer>(kitView_->bounds());
    kitView_->insertSubview(layer_, 0);
    auto timebase = std::make_shared<DisplayTimebase>(clock_);
    // Presentation times count from zero for each new layer, which is why
    // clearDecodedVideoPreview() must also forget the reserved time.
    timebase->setTime(MediaTime::zero());
    layer_->setTimebase(std::move(timebase));
  }
  applyGravity(contentMode);
  // Applied on each call, since mirroring may have been set while there was no layer to take it.
  layer_->isMirrored = effectivelyMirrored();
}

void KitRealtimeVideoView::applyGravity(VideoContentMode mode) {
  layer_->gravity = mode == VideoContentMode::fill ? VideoGravity::resizeAspectFill : VideoGravity::resizeAspect;
}

void KitRealtimeVideoView::setDecodedVideoPreviewMirrored(bool mirrored) {
  sourceMirrored_ = mirrored;
  if (layer_) layer_->isMirrored = effectivelyMirrored();
  reconfigureOverlay();
}

void KitRealtimeVideoView::clearDecodedVideoPreview() {
  if (layer_) {
    layer_->flushAndRemoveImage();
    layer_->setTimebase(nullptr);
    layer_->removeFromSuperview();
    layer_.reset();
  }
  // A reserved time belongs to the old timebase. If 40 s were kept, the first frame on a new
  // layer, whose time restarts at zero, would be scheduled 40 s ahead.
  nextPresentationTime_ = MediaTime::invalid();
  localBuffers_.reset();
}

void KitRealtimeVideoView::displayRemoteVideoFrame(const RealtimeVideoFrame& frame, VideoContentMode contentMode) {
  // A frame may arrive before any prepare call, so the layer is made on demand.
  if (!layer_) prepareDecodedVideoPreview(contentMode);
  if (!layer_ || !layer_->timebase()) return;
  applyGravity(contentMode);
  const MediaTime now = layer_->timebase()->time();
  // With now at 1.00 s and a reserved time of 1.04 s the frame waits for 1.04; with 0.90 s
  // reserved it takes 1.00, so a late stream does not pile up frames in the past.
  const MediaTime presentation =
      nextPresentationTime_.isValid() && nextPresentationTime_ >= now ? nextPresentationTime_ : now;
  const MediaTime duration =
      frame.duration().isValid() && frame.duration() > MediaTime::zero() ? frame.duration() : kDefaultFrameDuration;
  layer_->enqueue(DisplaySample{frame.pixelBuffer(), presentation, duration, false});
  // Reserves the end of this frame's slot, so frames arriving in a burst are spaced by their
  // durations instead of sharing one time.
  nextPresentationTime_ = presentation + duration;
  ++remoteFrameCount_;
  if (const auto handler = frameDisplayHandler) handler();
}

void KitRealtimeVideoView::displayDecodedVideoFrame(const VideoFrame& frame, VideoContentMode contentMode) {
  if (!layer_) prepareDecodedVideoPreview(contentMode);
  if (!layer_ || !layer_->timebase()) return;
  applyGravity(contentMode);
  try {
    auto picture = localBuffers_.make(frame);
    // Stamped with the current time and no duration. The local path leaves nextPresentationTime_
    // alone, so it does not shift the schedule of remote frames.
    layer_->enqueue(DisplaySample{std::move(picture), layer_->timebase()->time(), MediaTime::invalid(), true});
  } catch (const QuvaError& error) {
    logRenderingFailure(render_messages::kDisplayLocalFrameFailedTitle, error);
    // A failed frame is not counted and does not run the display handler.
    return;
  }
  ++displayedFrameCount_;
  if (const auto handler = frameDisplayHandler) handler();
}

void KitRealtimeVideoView::attachCurrentTrackIfNeeded() {
  // Callers need not check the state first: without a window or track nothing happens, and
  // viewDidMoveToWindow() tries again once there is a window.
  if (!kitView_->window() || !track_) return;
  const auto binding = VideoRenderRegistry::shared().binding(*track_);
  if (!binding) return;
  const std::shared_ptr<RtcVideoView> self = shared_from_this();
  try {
    // The binding detaches another live view first and re-applies the mode when it is this one.
    binding->attach(self, contentMode_);
  } catch (const QuvaError& error) {
    // Forgotten on failure, so a later detach() does not try to undo an attach that did not
    // succeed.
    attachedTrack_.reset();
    logRenderingFailure(kAttachFailedTitle, error);
    return;
  }
  // Recorded only after success, and before the overlay is set up, because detach() acts only on
  // the track named here.
  attachedTrack_ = track_;
  attachTrajectory(*track_);
}

void KitRealtimeVideoView::detach(const std::shared_ptr<RealtimeVideoTrack>& track) {
  const auto attached = attachedTrack_.lock();
  // Ignores any track but the attached one, so a late call for an earlier track cannot tear down
  // the current display.
  if (!track || track != attached) return;
  if (overlay_) {
    // The binding lets go and any running interaction is cancelled while the overlay still exists;
    // only then is it removed and dropped.
    if (const auto binding = trajectoryBinding_.lock()) binding->detach(overlay_);
    overlay_->cancelInteraction();
    overlay_->removeFromSuperview();
    overlay_.reset();
  }
  trajectoryBinding_.reset();
  // This flag came from the detached source and must not mirror the next one. The embedder's own
  // mirrored_ stays.
  sourceMirrored_ = false;
  if (const auto binding = VideoRenderRegistry::shared().binding(*track)) {
    const std::shared_ptr<RtcVideoView> self = shared_from_this();
    try {
      binding->detach(self);
    } catch (const QuvaError& error) {
      // Logged only: the track still counts as detached afterwards, so a later attach starts from
      // a clean record.
      logRenderingFailure(kDetachFailedTitle, error);
    }
  }
  attachedTrack_.reset();
}

void KitRealtimeVideoView::viewDidMoveToWindow() {
  if (kitView_->window()) {
    attachCurrentTrackIfNeeded();
  } else {
    // track_ is kept, so moving back into a window attaches the same track again.
    detach(attachedTrack_.lock());
  }
}

std::shared_ptr<RtcVideoView> KitRealtimeVideoView::nativeVideoPreview() const {
  return nativeCanvas_ ? nativeCanvas_->canvas() : nullptr;
}

std::shared_ptr<RtcVideoView> KitRealtimeVideoView::placeNativeVideoPreview() {
  // Each call replaces the canvas, so a pointer returned earlier no longer refers to the one on
  // display.
  if (nativeCanvas_) nativeCanvas_->removeFromSuperview();
  nativeCanvas_ = NativePreviewCanvasView::make(mainExecutor_, clock_, kitView_->bounds());
  nativeCanvas_->resizesWithSuperview = true;
  kitView_->insertSubview(nativeCanvas_, 0);
  return nativeCanvas_->canvas();
}

void KitRealtimeVideoView::setNativePreviewUpdateHandler(std::function<void()> handler) {
  nativePreviewUpdateHandler_ = std::move(handler);
}

void KitRealtimeVideoView::clearNativeVideoPreview() {
  // Dropped before the canvas goes, so a later mirror change cannot run a handler meant for a
  // removed preview.
  nativePreviewUpdateHandler_ = {};
  // The member is emptied before the removal, so code run by it already sees no native preview.
  if (const auto canvas = std::exchange(nativeCanvas_, nullptr)) canvas->removeFromSuperview();
}

void KitRealtimeVideoView::layout() {
  // The display layer is not set to resize with its superview here, so this call is what keeps it
  // filling the view.
  if (layer_) layer_->setFrame(kitView_->bounds());
  if (nativeCanvas_) nativeCanvas_->setFrame(kitView_->bounds());
  if (overlay_) overlay_->setFrame(kitView_->bounds());
}

}  // namespace quva
