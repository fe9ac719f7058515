#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/View/SoftwareDisplayLayer.h"
#include "Platform/View/View.h"
#include "QuvaSDK/Render/LocalPreviewPixelBuffer.h"
#include "QuvaSDK/Render/QuvaRealtimeVideoView.h"
#include "QuvaSDK/Render/TrajectoryEffectRendering.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <memory>

namespace quva {

class NativePreviewCanvasView;
class TrajectoryBinding;
class TrajectoryOverlayView;

// The SDK's video view on the headless view kit: shows one RealtimeVideoTrack, local or remote.
// The view does not know where frames come from: in a window and with a track, it asks the render
// registry for the track's binding and lets the binding attach it; the binding's owner then sends
// remote frames (re-timed on the view's own timebase: each one takes the slot after the previous,
// or "now" when the view has fallen behind) or local preview frames (packed into a pool per format
// and shown at once). Both go to one SoftwareDisplayLayer at the bottom of the kit view. A remote
// track with a trajectory binding also gets a trajectory overlay on top, made on the first attach
// (with trajectoryRenderer(), or a default renderer) and dropped on detach. The engine's own camera
// preview goes to a canvas that the native presenter places at the very bottom, filling the view.
//
// Owned by whoever embeds it (shared); its kit view, kitView(), goes into a window. Main thread
// only. A bad local frame is logged and dropped, never thrown. When the embedder's last reference
// goes, the view detaches from its track and leaves its superview on the main thread (posted there
// when the reference went elsewhere), so the track's producer stops drawing into it.
class KitRealtimeVideoView final : public QuvaRealtimeVideoView,
                                   public std::enable_shared_from_this<KitRealtimeVideoView> {
 public:
  // The executor and sleeper run the overlay's sampling and the default renderer's animation.
  static std::shared_ptr<KitRealtimeVideoView> make(orvina::platform::Executor mainExecutor,
                                                    orvina::platform::Sleeper& sleeper,
                                                    const orvina::platform::Clock& clock,
                                                    std::shared_ptr<RealtimeVideoTrack> track = nullptr,
                                                    VideoContentMode contentMode = VideoContentMode::fill,
                                                    bool interactionEnabled = true);
  ~KitRealtimeVideoView() override;

  // The kit view to place in a window: black, clipping, flipped.
  const std::shared_ptr<orvina::platform::View>& kitView() const { return kitView_; }

  const std::shared_ptr<RealtimeVideoTrack>& track() const { return track_; }
  void setTrack(std::shared_ptr<RealtimeVideoTrack> track);
  VideoContentMode videoContentMode() const { return contentMode_; }
  void setVideoContentMode(VideoContentMode mode);
  bool isInteractionEnabled() const { return interactionEnabled_; }
  void setInteractionEnabled(bool enabled);
  // The effect renderer of the overlay; none means a default renderer.
  const std::shared_ptr<TrajectoryEffectRendering>& trajectoryRenderer() const { return trajectoryRenderer_; }
  void setTrajectoryRenderer(std::shared_ptr<TrajectoryEffectRendering> renderer);
  const std::shared_ptr<TrajectoryOverlayView>& trajectoryOverlay() const { return overlay_; }
  std::shared_ptr<TrajectoryBinding> trajectoryBinding() const { return trajectoryBinding_.lock(); }

  bool isMirrored() const override { return mirrored_; }
  // Mirrors the decoded display and the overlay, and runs the native preview's update handler.
  void setMirrored(bool mirrored);
  void prepareDecodedVideoPreview(VideoContentMode contentMode) override;
  void setDecodedVideoPreviewMirrored(bool mirrored) override;
  void displayDecodedVideoFrame(const VideoFrame& frame, VideoContentMode contentMode) override;
  void clearDecodedVideoPreview() override;
  void displayRemoteVideoFrame(const RealtimeVideoFrame& frame, VideoContentMode contentMode) override;

  std::shared_ptr<RtcVideoView> nativeVideoPreview() const override;
  std::shared_ptr<RtcVideoView> placeNativeVideoPreview() override;
  void setNativePreviewUpdateHandler(std::function<void()> handler) override;
  void clearNativeVideoPreview() override;
  // The kit view of the native preview canvas, at the bottom of kitView(); none until one is placed.
  const std::shared_ptr<NativePreviewCanvasView>& nativePreviewCanvasView() const { return nativeCanvas_; }

  void attachCurrentTrackIfNeeded();
  void detach(const std::shared_ptr<RealtimeVideoTrack>& track);

  // Runs after every enqueued frame (the dual view reveals its remote view with it).
  std::function<void()> frameDisplayHandler;

  // For tests and the gallery: the decoded layer, the reserved time of the next remote frame, the
  // local pool, and how many local and remote frames went to the layer.
  orvina::platform::SoftwareDisplayLayer* decodedVideoLayer() const { return layer_.get(); }
  MediaTime nextDecodedVideoPresentationTime() const { return nextPresentationTime_; }
  const LocalPreviewPixelBuffers& localPreviewBuffers() const { return localBuffers_; }
  std::size_t displayedFrameCount() const { return displayedFrameCount_; }
  std::size_t remoteFrameCount() const { return remoteFrameCount_; }
  std::shared_ptr<RealtimeVideoTrack> attachedTrack() const { return attachedTrack_.lock(); }

 private:
  class HostView;
  // What make() hands out: an alias of the view whose last copy runs release().
  struct ReleaseHandle {
    explicit ReleaseHandle(std::shared_ptr<KitRealtimeVideoView> released) : view(std::move(released)) {}
    ~ReleaseHandle();
    ReleaseHandle(const ReleaseHandle&) = delete;
    ReleaseHandle& operator=(const ReleaseHandle&) = delete;
    std::shared_ptr<KitRealtimeVideoView> view;
  };

  KitRealtimeVideoView(orvina::platform::Executor mainExecutor, orvina::platform::Sleeper& sleeper,
                       const orvina::platform::Clock& clock);
  void attachTrajectory(const RealtimeVideoTrack& track);
  void reconfigureOverlay();
  std::shared_ptr<TrajectoryEffectRendering> rendererToInstall() const;
  void viewDidMoveToWindow();
  void layout();
  // Detaches from the attached track and leaves the superview; main thread.
  void release();
  bool effectivelyMirrored() const { return mirrored_ || sourceMirrored_; }
  void applyGravity(VideoContentMode mode);

  const orvina::platform::Executor mainExecutor_;
  orvina::platform::Sleeper& sleeper_;
  const orvina::platform::Clock& clock_;
  std::shared_ptr<TrajectoryEffectRendering> trajectoryRenderer_;
  std::shared_ptr<TrajectoryOverlayView> overlay_;
  std::weak_ptr<TrajectoryBinding> trajectoryBinding_;
  std::shared_ptr<orvina::platform::View> kitView_;
  std::shared_ptr<RealtimeVideoTrack> track_;
  VideoContentMode contentMode_ = VideoContentMode::fill;
  bool interactionEnabled_ = true;
  bool mirrored_ = false;
  bool sourceMirrored_ = false;
  std::weak_ptr<RealtimeVideoTrack> attachedTrack_;
  std::shared_ptr<orvina::platform::SoftwareDisplayLayer> layer_;
  MediaTime nextPresentationTime_ = MediaTime::invalid();
  LocalPreviewPixelBuffers localBuffers_;
  std::size_t displayedFrameCount_ = 0;
  std::size_t remoteFrameCount_ = 0;
  std::shared_ptr<NativePreviewCanvasView> nativeCanvas_;
  std::function<void()> nativePreviewUpdateHandler_;
};

}  // namespace quva
