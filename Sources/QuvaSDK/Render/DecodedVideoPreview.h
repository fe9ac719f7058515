#pragma once

#include "Platform/Async/Executor.h"
#include "QuvaSDK/Render/QuvaRealtimeVideoView.h"

#include <memory>
#include <mutex>
#include <optional>

namespace quva {

// The local preview drawn from decoded frames that the SDK holds in memory. Its owners (the camera
// and external video controllers) write `view` and `contentMode` directly when a view attaches or
// detaches. Main thread only.
class DecodedVideoPreviewPresenter {
 public:
  void attach(const std::shared_ptr<QuvaRealtimeVideoView>& target, VideoContentMode mode);
  void detach(const std::shared_ptr<QuvaRealtimeVideoView>& target);

  bool mirrored() const { return mirrored_; }
  // Passed on to the attached view at once.
  void setMirrored(bool mirrored);

  std::weak_ptr<QuvaRealtimeVideoView> view;
  VideoContentMode contentMode = VideoContentMode::fill;

 private:
  bool mirrored_ = false;
};

// Hands the newest decoded frame from capture threads to the main thread: a frame replaces any
// undelivered one, and at most one delivery is scheduled at a time, so frames that arrive faster
// than the main thread draws are dropped rather than queued.
//
// enqueue() is thread-safe (its mutex guards only the pending frame and the scheduled mark); the
// view is touched on the main executor only, outside the lock. Deliveries hold the dispatcher
// weakly: once it is gone, nothing more is drawn. Owners drop a stale frame with dropPendingFrame().
class DecodedVideoPreviewDispatcher : public std::enable_shared_from_this<DecodedVideoPreviewDispatcher> {
 public:
  DecodedVideoPreviewDispatcher(std::shared_ptr<DecodedVideoPreviewPresenter> presenter,
                                orvina::platform::Executor mainExecutor)
      : presenter_(std::move(presenter)), mainExecutor_(std::move(mainExecutor)) {}

  void enqueue(VideoFrame frame);
  void dropPendingFrame();

 private:
  void scheduleDelivery();
  void deliverLatestFrame();

  const std::shared_ptr<DecodedVideoPreviewPresenter> presenter_;
  const orvina::platform::Executor mainExecutor_;
  std::mutex lock_;
  std::optional<VideoFrame> pendingFrame_;
  bool isDeliveryScheduled_ = false;
};

}  // namespace quva
