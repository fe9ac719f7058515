#pragma once

#include "Platform/Async/PostingExecutor.h"
#include "QuvaSDK/Foundation/Media/VideoFrame.h"
#include "QuvaSDK/Render/RemoteVideoFramePipeline.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace quva {

// Carries remote frames from the RTC engine's video thread onto the pipeline's strand: one slot for
// the newest frame and its token, and at most one scheduled hop. A frame that arrives while one
// waits replaces it, so frames reach the pipeline in the order they came, and a slow pipeline holds
// at most one extra picture of the sink's pool instead of a pile of hops.
//
// offer() is thread-safe (the mutex guards only the slot and the scheduled mark); the pipeline is
// touched on its strand only, outside the lock. The hop holds the hand-off strongly and the pipeline
// weakly: once the pipeline is gone, frames are dropped.
class RemoteFrameHandoff : public std::enable_shared_from_this<RemoteFrameHandoff> {
 public:
  // One hand-off per installed listener: `outputToken` is the epoch of that installation.
  RemoteFrameHandoff(const std::shared_ptr<RemoteVideoFramePipeline>& pipeline, std::uint64_t outputToken)
      : pipeline_(pipeline), strand_(orvina::platform::postingExecutor(pipeline->strand())), outputToken_(outputToken) {}

  void offer(const RealtimeVideoFrame& frame);

 private:
  void deliver();

  const std::weak_ptr<RemoteVideoFramePipeline> pipeline_;
  const orvina::platform::Strand strand_;  // the pipeline's, prepared for posting
  std::mutex lock_;
  const std::uint64_t outputToken_;
  std::optional<RealtimeVideoFrame> frame_;
  bool isScheduled_ = false;
};

}  // namespace quva
