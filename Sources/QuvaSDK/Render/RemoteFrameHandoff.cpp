#include "QuvaSDK/Render/RemoteFrameHandoff.h"

namespace quva {

void RemoteFrameHandoff::offer(const RealtimeVideoFrame& frame) {
  {
    std::lock_guard guard(lock_);
    frame_ = frame;
    if (isScheduled_) return;
    isScheduled_ = true;
  }
  strand_.execute([self = shared_from_this()] { self->deliver(); });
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
