#pragma once

#include "QuvaSDK/Foundation/Media/VideoFrame.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineTypes.h"

#include <functional>
#include <memory>

namespace quva {

// What the render components (the render controller, the preview presenters) call on the SDK's
// video view. The view behind it draws (KitRealtimeVideoView) or records (the tests' fake); the
// components never learn which. It is an RtcVideoView, so a binding's handlers receive it by that
// identity and cast it back. Main thread only; no operation reports an error to its caller.
class QuvaRealtimeVideoView : public RtcVideoView {
 public:
  // The user's mirroring of what the view shows.
  virtual bool isMirrored() const = 0;

  // The decoded local preview: its display, the mirroring its source asks for, a local frame shown
  // at once, and the display dropped with everything it held.
  virtual void prepareDecodedVideoPreview(VideoContentMode contentMode) = 0;
  virtual void setDecodedVideoPreviewMirrored(bool mirrored) = 0;
  virtual void displayDecodedVideoFrame(const VideoFrame& frame, VideoContentMode contentMode) = 0;
  virtual void clearDecodedVideoPreview() = 0;

  // A remote frame, played on the view's own clock after the one before it.
  virtual void displayRemoteVideoFrame(const RealtimeVideoFrame& frame, VideoContentMode contentMode) = 0;

  // The canvas the engine draws its own camera preview into, once one was placed: it fills the view
  // below everything else, and belongs to the view until clearNativeVideoPreview().
  virtual std::shared_ptr<RtcVideoView> nativeVideoPreview() const = 0;
  // Places a new canvas (replacing any) and returns it.
  virtual std::shared_ptr<RtcVideoView> placeNativeVideoPreview() = 0;
  // Runs whenever the view's mirroring changes, until cleared; the native presenter re-binds with it.
  virtual void setNativePreviewUpdateHandler(std::function<void()> handler) = 0;
  // Drops the update handler and removes the canvas.
  virtual void clearNativeVideoPreview() = 0;
};

}  // namespace quva
