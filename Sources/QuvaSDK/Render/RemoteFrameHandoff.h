#pragma once

#include "Platform/Async/HandlerSlot.h"
#include "Platform/Async/PostingExecutor.h"
#include "Platform/Async/SlotPostingExecutor.h"
#include "QuvaSDK/Foundation/Media/VideoFrame.h"
#include "QuvaSDK/Render/RemoteVideoFramePipeline.h"

#include <boost/asio/execution/allocator.hpp>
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
// weakly: once the pipeline is gone, frames are dropped. The hand-off keeps the strand's thread (the
// pipeline's executor lease): the engine may offer a frame after the pipeline and its owner are gone.
//
// When the strand runs on an io_context (as the SDK's executors do), the hop is posted to that
// io_context in the hand-off's own handler memory and enters the strand from there, through the
// strand's concrete type and in the same memory (the post's block is free again once the hop runs).
// Posted to the type-erased strand from the video thread, which has no recycled handler memory, it
// would allocate the strand's queue entry, its invoker and their wrappers on every frame; entered from
// inside the io_context, an idle strand runs the delivery at once, with nothing allocated. Other
// executors take the plain post to the strand.
class RemoteFrameHandoff : public std::enable_shared_from_this<RemoteFrameHandoff> {
 public:
  // One hand-off per installed listener: `outputToken` is the epoch of that installation.
  RemoteFrameHandoff(const std::shared_ptr<RemoteVideoFramePipeline>& pipeline, std::uint64_t outputToken);

  void offer(const RealtimeVideoFrame& frame);

 private:
  // The pipeline's strand in its concrete type, queueing its entries in the hand-off's handler memory.
  using HopStrand = decltype(boost::asio::require(
      std::declval<orvina::platform::IoContextStrand>(),
      boost::asio::execution::allocator(std::declval<orvina::platform::HandlerSlotAllocator<void>>())));

  void deliver();

  const orvina::platform::ExecutorLease executorLease_;  // first: it goes last
  const std::weak_ptr<RemoteVideoFramePipeline> pipeline_;
  const orvina::platform::Strand postingStrand_;   // the pipeline's, prepared for posting
  orvina::platform::HandlerSlot hopMemory_;
  // Both set when the strand runs on an io_context.
  std::optional<orvina::platform::SlotPostingExecutor> hopExecutor_;
  std::optional<HopStrand> hopStrand_;
  std::mutex lock_;
  const std::uint64_t outputToken_;
  std::optional<RealtimeVideoFrame> frame_;
  bool isScheduled_ = false;
};

}  // namespace quva
