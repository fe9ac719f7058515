#include "QuvaSDK/Render/RemoteFrameHandoff.h"

namespace quva {

namespace asio = boost::asio;

RemoteFrameHandoff::RemoteFrameHandoff(const std::shared_ptr<RemoteVideoFramePipeline>& pipeline,
                                       std::uint64_t outputToken)
    : executorLease_(pipeline->executorLease()),
      pipeline_(pipeline),
      postingStrand_(orvina::platform::postingExecutor(pipeline->strand())),
      outputToken_(outputToken) {
  if (const auto& strand = pipeline->ioStrand()) {
    hopExecutor_ = orvina::platform::slotPostingExecutor(strand->get_inner_executor(), hopMemory_);
    hopStrand_.emplace(
        asio::require(*strand, asio::execution::allocator(orvina::platform::HandlerSlotAllocator<void>(hopMemory_))));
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
  // On the io_context, entering the strand runs the delivery at once when the strand is idle. The
  // hop's block is given back before the hop runs, so the strand's entry takes the same one.
  hopExecutor_->execute([self = shared_from_this()]() mutable {
    auto& strand = *self->hopStrand_;
    strand.execute([self = std::move(self)] { self->deliver(); });
  });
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
