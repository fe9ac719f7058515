#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/Async/HandlerSlot.h"
#include "Platform/Async/SlotPostingExecutor.h"
#include "Platform/Text/SharedText.h"
#include "QuvaSDK/Render/RemoteAudioTimeline.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quva {

// Hands the remote stream's shown video frames and played audio frames to the embedding program's
// one listener, tagged with the stream's identity and a discontinuity flag.
//
// How it works: a producer offers a frame under the lock; an accepted frame joins the bounded queue
// of pending frames, and a delivery is posted to the delivery executor unless one is already out.
// A delivery takes the oldest pending frame, calls the listener outside the lock and posts the next
// delivery while frames remain, so deliveries run one at a time, in order. Every change of listener
// or stream bumps a version: frames accepted before it are dropped at delivery, so a listener never
// sees a frame of an earlier listener or stream. A full buffer drops the offered frame (never a
// queued one) and flags the next accepted frame of its kind.
//
// Thread-safe: video and the controller's changes come from the main thread, audio from the RTC
// audio thread; one mutex guards the state and is never held while the listener runs. A scheduled
// delivery holds the dispatcher until it has run: an owner that goes away first removes the listener,
// which drops whatever is still pending. Nothing is copied: frames
// share their pixels and samples.
class RealtimeMediaFrameDispatcher : public std::enable_shared_from_this<RealtimeMediaFrameDispatcher> {
 public:
  using Listener = std::function<void(const RealtimeMediaFrame&)>;

  static constexpr std::size_t kDefaultMaximumPendingFrames = 256;
  static constexpr std::size_t kDefaultMaximumPendingBytes = 33'554'432;

  // Deliveries run one at a time, in order, on `deliveryExecutor`, whose thread `deliveryLease` keeps
  // while the dispatcher lives.
  RealtimeMediaFrameDispatcher(std::size_t maximumPendingFrames, std::size_t maximumPendingBytes,
                               const orvina::platform::Executor& deliveryExecutor,
                               orvina::platform::ExecutorLease deliveryLease = {});

  // Replaces or removes the listener; a new version, and the timeline starts again.
  void setListener(Listener listener);
  bool hasListener() const;
  // A new random stream id when active, none otherwise; a new version, and the timeline starts again.
  // Every frame of the stream shares the id's text.
  std::optional<orvina::text::SharedText> setStream(bool active);

  // Offer a frame of the stream `streamID`; ignored for another stream or without a listener.
  void dispatchVideo(const RealtimeVideoFrame& frame, const orvina::text::SharedText& streamID);
  void dispatchAudio(const RtcRemoteAudioFrame& frame, const orvina::text::SharedText& streamID);

  std::size_t pendingFrames() const;
  std::size_t pendingBytes() const;

 private:
  // Caller holds lock_.
  void resetTimeline();
  bool enqueue(RealtimeMediaFrame frame, std::size_t bytes);
  void scheduleDelivery();
  // On the delivery executor.
  void deliverNext();

  struct Pending {
    RealtimeMediaFrame frame;
    std::size_t bytes;
    std::uint64_t version;
  };

  // Caller holds lock_.
  Pending takeOldest();

  const orvina::platform::ExecutorLease deliveryLease_;  // first: it goes last
  const std::size_t maximumPendingFrames_;
  const std::size_t maximumPendingBytes_;
  const orvina::platform::Executor delivery_;  // prepared for posting
  // One delivery is out at a time: on an io_context it is posted in this memory.
  orvina::platform::HandlerSlot deliveryMemory_;
  const std::optional<orvina::platform::SlotPostingExecutor> deliverySlotExecutor_;

  mutable std::mutex lock_;
  // Shared, so that a delivery takes it without copying the callable.
  std::shared_ptr<const Listener> listener_;
  std::uint64_t version_ = 0;
  std::optional<orvina::text::SharedText> streamID_;
  RemoteAudioTimeline audioTimeline_;
  std::optional<MediaTime> lastVideoPTS_;
  std::optional<std::array<std::uint32_t, 3>> lastVideoFormat_;
  bool audioDiscontinuous_ = true;
  bool videoDiscontinuous_ = true;
  // Accepted and not yet delivered, oldest first: a ring that grows and never shrinks, so that a
  // steady stream allocates nothing per frame. The frame being delivered still counts until its
  // listener returns.
  std::vector<Pending> pending_;
  std::size_t pendingHead_ = 0;
  std::size_t pendingCount_ = 0;
  std::size_t pendingFrames_ = 0;
  std::size_t pendingBytes_ = 0;
  bool isDeliveryScheduled_ = false;
};

}  // namespace quva
