#pragma once

#include "Platform/Async/Executor.h"
#include "QuvaSDK/Foundation/RTC/RtcManaging.h"
#include "QuvaSDK/Media/External/ExternalVideoControlling.h"
#include "QuvaSDK/Media/External/ExternalVideoFrameSink.h"
#include "QuvaSDK/Render/DecodedVideoPreview.h"
#include "QuvaSDK/Service/Media/MediaService.h"

#include <memory>
#include <mutex>

namespace quva {

// Binds an external source as the local stream "stream-local" with the track "external0": resolves
// the size it is sent at, makes the frame sink (whose frames go to the decoded local preview and
// then to the video listener), switches the RTC engine to external video (and external audio when
// the source has audio), lets the SDK's views show the track through the render registry, and
// starts the source. stop() takes all of it down again, the source last.
//
// Main thread only (checked on entry), except currentTrack() and hasAudio(), which read under the
// lock. The listeners run on the source's threads under the sink's lock: they should only post.
// After stop() returns, the sink ignores every push and the preview shows nothing more of it.
class ExternalVideoController final : public ExternalVideoControlling {
 public:
  using VideoFrameListener = ExternalVideoFrameSink::FrameListener;
  using AudioFrameListener = ExternalVideoFrameSink::AudioFrameListener;
  using ErrorListener = ExternalVideoFrameSink::ErrorListener;

  ExternalVideoController(std::shared_ptr<RtcManaging> rtcManager, std::shared_ptr<const MediaServicing> mediaService,
                          orvina::platform::Executor mainThread, VideoFrameListener videoFrameListener,
                          AudioFrameListener audioFrameListener, ErrorListener errorListener);

  std::shared_ptr<RealtimeVideoTrack> currentTrack() const override;
  bool hasAudio() const override;
  boost::asio::awaitable<RealtimeMediaStream> create(std::shared_ptr<RealtimeExternalVideoSource> source,
                                                     std::optional<RealtimeVideoFormat> videoFormat) override;
  boost::asio::awaitable<void> stop() override;

 private:
  // startBinding(), and on its failure a full stop() before the failure is passed on.
  boost::asio::awaitable<void> bindOrUndo(std::shared_ptr<RealtimeExternalVideoSource> source,
                                          std::shared_ptr<ExternalVideoFrameSink> sink,
                                          std::shared_ptr<RealtimeVideoTrack> track,
                                          std::shared_ptr<DecodedVideoPreviewPresenter> presenter, bool hasAudio);
  // Steps after everything is stored: engine switches, render binding, the source's start.
  boost::asio::awaitable<void> startBinding(std::shared_ptr<RealtimeExternalVideoSource> source,
                                            std::shared_ptr<ExternalVideoFrameSink> sink,
                                            std::shared_ptr<RealtimeVideoTrack> track,
                                            std::shared_ptr<DecodedVideoPreviewPresenter> presenter, bool hasAudio);

  const std::shared_ptr<RtcManaging> rtcManager_;
  const std::shared_ptr<const MediaServicing> mediaService_;
  const orvina::platform::Executor mainThread_;
  const VideoFrameListener videoFrameListener_;
  const AudioFrameListener audioFrameListener_;
  const ErrorListener errorListener_;

  mutable std::mutex lock_;  // guards track_ and storedHasAudio_ only
  std::shared_ptr<RealtimeVideoTrack> track_;
  bool storedHasAudio_ = false;

  // Main thread.
  std::shared_ptr<RealtimeExternalVideoSource> source_;
  std::shared_ptr<ExternalVideoFrameSink> sink_;
  std::shared_ptr<DecodedVideoPreviewPresenter> presenter_;
  std::shared_ptr<DecodedVideoPreviewDispatcher> dispatcher_;
};

}  // namespace quva
