#pragma once

#include "Platform/Async/HandlerSlot.h"
#include "Platform/Async/PostingExecutor.h"
#include "QuvaSDK/Foundation/Media/VideoFrame.h"
#include "QuvaSDK/Render/RemoteVideoFramePipeline.h"

#include <boost/asio/execution/allocator.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quva {

// Carries remote frames from the RTC engine's video thread onto the pipeline's strand: one slot for
// the newest frame and its token, and at most one scheduled hop. A frame that arrives while one
// waits replaces it, so frames reach the pipeline in the order they came, and a slow pipeline holds
// at most one extra picture of the sink's pool instead of a pile of hops.
//
// offer() is thread-safe (the mutex guards only the slot and the scheduled mark); the pipeline is
// touched on its strand only, outside the lock. The hop holds the hand-off strongly and the pipeline
// weakly: once the pipeline is gone, frames are dropped.
//
// When the strand runs on an io_context (as the SDK's executors do), the hop is posted to that
// io_context in the hand-off's own handler memory and enters the strand from there. Posted to the
// strand from the video thread, which has no recycled handler memory, it would allocate the strand's
// queue entry, its invoker and their wrappers on every frame; from inside the io_context those come
// from the thread's recycled memory, and an idle strand runs the hop at once. Other executors take
// the plain post to the strand.
class RemoteFrameHandoff : public std::enable_shared_from_this<RemoteFrameHandoff> {
 public:
  // One hand-off per installed listener: `outputToken` is the epoch of that installation.
  RemoteFrameHandoff(const std::shared_ptr<RemoteVideoFramePipeline>& pipeline, std::uint64_t outputToken);

  void offer(const RealtimeVideoFrame& frame);

 private:
  // The io_context's executor that posts (never runs inline) into the hand-off's handler memory.
  using HopExecutor = decltype(boost::asio::require(
      std::declval<boost::asio::io_context::executor_type>(), boost::asio::execution::blocking.never,
      boost::asio::execution::allocator(std::declval<orvina::platform::HandlerSlotAllocator<void>>())));

  void deliver();

  const std::weak_ptr<RemoteVideoFramePipeline> pipeline_;
  const orvina::platform::Strand strand_;          // the pipeline's
  const orvina::platform::Strand postingStrand_;   // the same, prepared for posting
  orvina::platform::HandlerSlot hopMemory_;
  std::optional<HopExecutor> hopExecutor_;         // set when the strand runs on an io_context
  std::mutex lock_;
  const std::uint64_t outputToken_;
  std::optional<RealtimeVideoFrame> frame_;
  bool isScheduled_ = false;
};

}  // namespace quva
