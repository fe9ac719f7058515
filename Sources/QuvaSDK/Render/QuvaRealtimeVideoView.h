#pragma once

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Media/VideoFrame.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineTypes.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace quva {

// What the render components (the render controller, the preview presenters) call on a video view.
// This class also records what it was asked to show (the decoded local preview with its content
// mode and mirroring, the last frame, the native preview canvas) as state that owners and tests can
// read; KitRealtimeVideoView draws it as well. It is an RtcVideoView, so the engine's local preview
// can be bound to its canvas by identity. Main thread only.
class QuvaRealtimeVideoView : public RtcVideoView, public std::enable_shared_from_this<QuvaRealtimeVideoView> {
 public:
  using UpdateHandler = std::function<void()>;

  // The user's mirroring of what the view shows; changing it runs the native preview update handler.
  bool isMirrored() const { return mirrored_; }
  virtual void setMirrored(bool mirrored);

  // The decoded local preview.
  virtual void prepareDecodedVideoPreview(VideoContentMode contentMode);
  virtual void setDecodedVideoPreviewMirrored(bool mirrored);
  virtual void displayDecodedVideoFrame(const VideoFrame& frame, VideoContentMode contentMode);
  virtual void clearDecodedVideoPreview();

  bool hasDecodedVideoPreview() const { return decodedPreviewContentMode_.has_value(); }
  std::optional<VideoContentMode> decodedPreviewContentMode() const { return decodedPreviewContentMode_; }
  // Whether the decoded preview is flipped: the view's own mirroring or a mirrored source.
  bool isDecodedPreviewFlipped() const { return mirrored_ || decodedSourceMirrored_; }
  const std::optional<VideoFrame>& lastDisplayedFrame() const { return lastDisplayedFrame_; }
  std::size_t displayedFrameCount() const { return displayedFrameCount_; }

  // The remote track's frames, as the render controller shows them; cleared with the decoded preview.
  virtual void displayRemoteVideoFrame(const RealtimeVideoFrame& frame, VideoContentMode contentMode);
  const std::optional<RealtimeVideoFrame>& lastRemoteFrame() const { return lastRemoteFrame_; }
  std::size_t remoteFrameCount() const { return remoteFrameCount_; }

  // The native preview canvas, owned by the view once a presenter placed it there.
  std::shared_ptr<RtcVideoView> nativeVideoPreview;
  UpdateHandler nativePreviewUpdateHandler;
  // Drops the update handler and the canvas.
  virtual void clearNativeVideoPreview();

  // One error record of category "Render": the title, then "└─ " with the reason label and the
  // error's localized description (a platform error's own text, untrimmed). Titles: RenderLogTitles.h.
  static void logRenderingFailure(std::string_view title, const std::exception& error);
  static std::string renderingFailureText(std::string_view title, const std::exception& error);

 private:
  bool mirrored_ = false;
  bool decodedSourceMirrored_ = false;
  std::optional<VideoContentMode> decodedPreviewContentMode_;
  std::optional<VideoFrame> lastDisplayedFrame_;
  std::size_t displayedFrameCount_ = 0;
  std::optional<RealtimeVideoFrame> lastRemoteFrame_;
  std::size_t remoteFrameCount_ = 0;
};

}  // namespace quva
