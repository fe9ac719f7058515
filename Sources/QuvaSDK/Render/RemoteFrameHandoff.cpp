#include "QuvaSDK/Render/RemoteFrameHandoff.h"

#include <boost/asio/post.hpp>

namespace quva {

void RemoteFrameHandoff::offer(const RealtimeVideoFrame& frame, std::uint64_t outputToken) {
  {
    std::lock_guard guard(lock_);
    frame_ = frame;
    outputToken_ = outputToken;
    if (isScheduled_) return;
    isScheduled_ = true;
  }
  boost::asio::post(strand_, [self = shared_from_this()] { self->deliver(); });
}

void RemoteFrameHandoff::deliver() {
  std::optional<RealtimeVideoFrame> frame;
  std::uint64_t outputToken = 0;
  {
    std::lock_guard guard(lock_);
    frame.swap(frame_);
    outputToken = outputToken_;
    isScheduled_ = false;
  }
  if (!frame) return;
  if (const auto pipeline = pipeline_.lock()) pipeline->enqueue(std::move(*frame), outputToken);
}

}  // namespace quva
