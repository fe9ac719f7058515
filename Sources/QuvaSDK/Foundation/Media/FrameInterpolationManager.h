#pragma once

#include "QuvaSDK/Foundation/Media/VideoFrame.h"

#include "Platform/Async/Executor.h"
#include "Platform/Media/FrameInterpolationPlatform.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quva {

// What the remote video pipeline holds of an interpolation manager.
class FrameInterpolationManaging {
 public:
  virtual ~FrameInterpolationManaging() = default;
  // The geometry of the frames the manager was made for; a frame of another one needs a new manager.
  virtual std::int32_t sourceWidth() const = 0;
  virtual std::int32_t sourceHeight() const = 0;
  virtual orvina::platform::PixelFormat sourcePixelFormat() const = 0;
  // The frames to show in order for `frame`, whose nominal duration is `sourceDuration`.
  virtual boost::asio::awaitable<std::vector<RealtimeVideoFrame>> process(RealtimeVideoFrame frame,
                                                                          MediaTime sourceDuration) = 0;
  // Ends the processor session; idempotent. A process() waiting meanwhile ends with cancellation.
  virtual boost::asio::awaitable<void> close() = 0;
};

// Doubles the frame rate of remote video of one size: between every two consecutive frames it makes
// one picture at the half-way point with the platform's frame processor.
//
// Lives on its own strand: process() and close() hop onto it and back to the caller's executor, one
// at a time, interleaving only while the processor works (state is re-checked after that wait).
// Owned by the pipeline through a shared pointer; a closed manager never returns frames, and
// destroying one that was never closed ends its session too. Pictures come from two bounded pools
// of the manager's size, so steady processing allocates no picture memory.
class FrameInterpolationManager final : public FrameInterpolationManaging,
                                        public std::enable_shared_from_this<FrameInterpolationManager> {
 public:
  // Pools keep this many pictures each, and never hold more than kMaximumPooledPictures.
  static constexpr std::size_t kMinimumPooledPictures = 8;
  static constexpr std::size_t kMaximumPooledPictures = 16;

  // Built from the first remote frame, whose size and format it keeps for life. Throws QuvaError
  // "FRAME_INTERPOLATION_UNSUPPORTED" when the platform cannot interpolate that size, "MEDIA_ERROR"
  // when its pools or its session cannot be set up.
  static std::shared_ptr<FrameInterpolationManager> make(
      const orvina::platform::Executor& executor, const RealtimeVideoFrame& firstFrame,
      std::shared_ptr<orvina::platform::FrameInterpolationPlatform> platform);

  ~FrameInterpolationManager() override;
  FrameInterpolationManager(const FrameInterpolationManager&) = delete;
  FrameInterpolationManager& operator=(const FrameInterpolationManager&) = delete;

  boost::asio::awaitable<std::vector<RealtimeVideoFrame>> process(RealtimeVideoFrame frame,
                                                                  MediaTime sourceDuration) override;
  boost::asio::awaitable<void> close() override;

  std::int32_t sourceWidth() const override { return sourceWidth_; }
  std::int32_t sourceHeight() const override { return sourceHeight_; }
  // The first frame's format: frames of it are this manager's.
  orvina::platform::PixelFormat sourcePixelFormat() const override { return sourcePixelFormat_; }
  // The format the processor reads, into which every frame is copied.
  orvina::platform::PixelFormat processorPixelFormat() const { return processorPixelFormat_; }

 private:
  struct Setup;
  FrameInterpolationManager(const orvina::platform::Executor& executor, Setup setup);

  boost::asio::awaitable<std::vector<RealtimeVideoFrame>> processOnStrand(RealtimeVideoFrame frame,
                                                                          MediaTime sourceDuration);
  void closeOnStrand();

  const orvina::platform::Strand strand_;
  const std::int32_t sourceWidth_;
  const std::int32_t sourceHeight_;
  const orvina::platform::PixelFormat sourcePixelFormat_;
  const orvina::platform::PixelFormat processorPixelFormat_;
  std::unique_ptr<orvina::platform::FrameInterpolationSession> processor_;
  std::unique_ptr<orvina::platform::PixelBufferPool> sourcePool_;
  std::unique_ptr<orvina::platform::PixelBufferPool> destinationPool_;
  std::optional<orvina::platform::InterpolationSourceFrame> previousSourceFrame_;
  std::optional<MediaTime> lastNormalizedTimeStamp_;
  bool isClosed_ = false;
};

}  // namespace quva
