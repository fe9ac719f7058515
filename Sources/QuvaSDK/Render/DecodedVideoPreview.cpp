/*
 * Carries decoded frames from the threads that produce them to the attached view. enqueue() stores
 * a frame and posts a delivery, which takes the frame out, draws it through the presenter's weak
 * view, then clears the scheduled mark or posts again. A frame delivered while no view is attached
 * is discarded.
 */
#include "QuvaSDK/Render/DecodedVideoPreview.h"

#include <boost/asio/post.hpp>

namespace quva {

void DecodedVideoPreviewPresenter::attach(const std::shared_ptr<QuvaRealtimeVideoView>& target, VideoContentMode mode) {
  view = target;
  contentMode = mode;
  target->prepareDecodedVideoPreview(mode);
  target->setDecodedVideoPreviewMirrored(mirrored_);
}

void DecodedVideoPreviewPresenter::detach(const std::shared_ptr<QuvaRealtimeVideoView>& target) {
  target->clearDecodedVideoPreview();
  // A late detach of an earlier view must not unlink the one attached since.
  if (view.lock() == target) view.reset();
}

void DecodedVideoPreviewPresenter::setMirrored(bool mirrored) {
  mirrored_ = mirrored;
  if (const auto target = view.lock()) target->setDecodedVideoPreviewMirrored(mirrored);
}

void DecodedVideoPreviewDispatcher::enqueue(VideoFrame frame) {
  {
    std::lock_guard guard(lock_);
    pendingFrame_ = std::move(frame);
    if (isDeliveryScheduled_) return;
    isDeliveryScheduled_ = true;
  }
  scheduleDelivery();
}

void DecodedVideoPreviewDispatcher::dropPendingFrame() {
  std::lock_guard guard(lock_);
  pendingFrame_.reset();
}

void DecodedVideoPreviewDispatcher::scheduleDelivery() {
  boost::asio::post(mainExecutor_, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->deliverLatestFrame();
  });
}

void DecodedVideoPreviewDispatcher::deliverLatestFrame() {
  std::optional<VideoFrame> frame;
  {
    std::lock_guard guard(lock_);
    frame.swap(pendingFrame_);
  }
  if (frame) {
    if (const auto target = presenter_->view.lock()) target->displayDecodedVideoFrame(*frame, presenter_->contentMode);
  }
  {
    std::lock_guard guard(lock_);
    // Checked and cleared under one lock: a frame enqueued during drawing is either seen here or
    // finds the mark cleared and posts its own delivery.
    if (!pendingFrame_) {
      isDeliveryScheduled_ = false;
      return;
    }
  }
  scheduleDelivery();
}

}  // namespace quva
