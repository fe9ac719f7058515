#pragma once

// The tests' QuvaRealtimeVideoView: records what the render components ask it to show (the decoded
// preview with its content mode and mirroring, the last local and remote frames, the native canvas)
// and draws nothing. setMirrored runs the native preview's update handler, as the real view does.

#include "QuvaSDK/Render/QuvaRealtimeVideoView.h"

#include <cstddef>
#include <optional>

namespace quva::testing {

class RecordingRealtimeVideoView : public QuvaRealtimeVideoView {
 public:
  bool isMirrored() const override { return mirrored_; }
  void setMirrored(bool mirrored) {
    mirrored_ = mirrored;
    // Copied first: the handler may replace or clear itself.
    if (const auto handler = nativePreviewUpdateHandler_) handler();
  }

  void prepareDecodedVideoPreview(VideoContentMode contentMode) override { contentMode_ = contentMode; }
  void setDecodedVideoPreviewMirrored(bool mirrored) override { sourceMirrored_ = mirrored; }
  void displayDecodedVideoFrame(const VideoFrame& frame, VideoContentMode contentMode) override {
    contentMode_ = contentMode;
    lastDisplayedFrame_ = frame;
    ++displayedFrameCount_;
  }
  void clearDecodedVideoPreview() override {
    contentMode_.reset();
    lastDisplayedFrame_.reset();
    lastRemoteFrame_.reset();
  }
  void displayRemoteVideoFrame(const RealtimeVideoFrame& frame, VideoContentMode contentMode) override {
    contentMode_ = contentMode;
    lastRemoteFrame_ = frame;
    ++remoteFrameCount_;
  }

  std::shared_ptr<RtcVideoView> nativeVideoPreview() const override { return canvas_; }
  std::shared_ptr<RtcVideoView> placeNativeVideoPreview() override {
    canvas_ = std::make_shared<RtcVideoView>();
    return canvas_;
  }
  void setNativePreviewUpdateHandler(std::function<void()> handler) override {
    nativePreviewUpdateHandler_ = std::move(handler);
  }
  void clearNativeVideoPreview() override {
    nativePreviewUpdateHandler_ = {};
    canvas_.reset();
  }

  bool hasDecodedVideoPreview() const { return contentMode_.has_value(); }
  std::optional<VideoContentMode> decodedPreviewContentMode() const { return contentMode_; }
  // Whether the decoded preview is flipped: the view's own mirroring or a mirrored source.
  bool isDecodedPreviewFlipped() const { return mirrored_ || sourceMirrored_; }
  const std::optional<VideoFrame>& lastDisplayedFrame() const { return lastDisplayedFrame_; }
  std::size_t displayedFrameCount() const { return displayedFrameCount_; }
  const std::optional<RealtimeVideoFrame>& lastRemoteFrame() const { return lastRemoteFrame_; }
  std::size_t remoteFrameCount() const { return remoteFrameCount_; }
  bool hasNativePreviewUpdateHandler() const { return bool(nativePreviewUpdateHandler_); }

 private:
  bool mirrored_ = false;
  bool sourceMirrored_ = false;
  std::optional<VideoContentMode> contentMode_;
  std::optional<VideoFrame> lastDisplayedFrame_;
  std::size_t displayedFrameCount_ = 0;
  std::optional<RealtimeVideoFrame> lastRemoteFrame_;
  std::size_t remoteFrameCount_ = 0;
  std::shared_ptr<RtcVideoView> canvas_;
  std::function<void()> nativePreviewUpdateHandler_;
};

}  // namespace quva::testing
