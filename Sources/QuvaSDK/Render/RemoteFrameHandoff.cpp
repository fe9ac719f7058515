#include "QuvaSDK/Render/RemoteFrameHandoff.h"

namespace quva {

namespace asio = boost::asio;

RemoteFrameHandoff::RemoteFrameHandoff(const std::shared_ptr<RemoteVideoFramePipeline>& pipeline,
                                       std::uint64_t outputToken)
    : pipeline_(pipeline),
      strand_(pipeline->strand()),
      postingStrand_(orvina::platform::postingExecutor(pipeline->strand())),
      outputToken_(outputToken) {
  const auto inner = strand_.get_inner_executor();  // a copy: target() points into it
  if (const auto* io = inner.target<asio::io_context::executor_type>()) {
    hopExecutor_.emplace(asio::require(*io, asio::execution::blocking.never,
                                       asio::execution::allocator(orvina::platform::HandlerSlotAllocator<void>(hopMemory_))));
  }
}

void RemoteFrameHandoff::offer(const RealtimeVideoFrame& frame) {
  {
    std::lock_guard guard(lock_);
    frame_ = frame;
    if (isScheduled_) return;
    isScheduled_ = true;
  }
  if (!hopExecutor_) {
    postingStrand_.execute([self = shared_from_this()] { self->deliver(); });
    return;
  }
  // On the io_context, entering the strand runs the delivery at once when the strand is idle.
  hopExecutor_->execute([self = shared_from_this()] { self->strand_.execute([self] { self->deliver(); }); });
}

void RemoteFrameHandoff::deliver() {
  std::optional<RealtimeVideoFrame> frame;
  {
    std::lock_guard guard(lock_);
    frame.swap(frame_);
    isScheduled_ = false;
  }
  if (!frame) return;
  if (const auto pipeline = pipeline_.lock()) pipeline->enqueue(std::move(*frame), outputToken_);
}

}  // namespace quva
