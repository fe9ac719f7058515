/*
 * Hands video and audio frames to a listener one at a time through a ring bounded by frame count
 * and bytes, refusing new frames when either limit is reached. Dispatching filters by stream,
 * marks discontinuities and appends under the lock; a single scheduled delivery takes the oldest
 * entry, calls the listener unlocked, then schedules the next. Each entry carries the version it
 * was queued under. Changing the listener or stream raises the version, so older entries drain
 * without reaching anyone.
 */
#include "QuvaSDK/Render/RealtimeMediaFrameDispatcher.h"

#include "Platform/Async/PostingExecutor.h"
#include "Platform/Text/Text.h"

#include <algorithm>
#include <utility>

namespace quva {

RealtimeMediaFrameDispatcher::RealtimeMediaFrameDispatcher(std::size_t maximumPendingFrames,
                                                           std::size_t maximumPendingBytes,
                                                           const orvina::platform::Executor& deliveryExecutor,
                                                           orvina::platform::ExecutorLease deliveryLease)
    : deliveryLease_(std::move(deliveryLease)),
      maximumPendingFrames_(maximumPendingFrames),
      maximumPendingBytes_(maximumPendingBytes),
      delivery_(orvina::platform::postingExecutor(deliveryExecutor)),
      deliverySlotExecutor_(orvina::platform::slotPostingExecutor(deliveryExecutor, deliveryMemory_)) {}

void RealtimeMediaFrameDispatcher::setListener(Listener listener) {
  std::shared_ptr<const Listener> next;
  // An empty function is stored as null, so the other methods need only test the pointer.
  if (listener) next = std::make_shared<const Listener>(std::move(listener));
  std::shared_ptr<const Listener> previous;
  {
    std::lock_guard guard(lock_);
    previous = std::exchange(listener_, std::move(next));
    // Frames already queued for the previous listener are not passed to the new one.
    ++version_;
    resetTimeline();
  }
  // `previous` goes here, outside the lock: whatever it holds may take locks of its own.
}

bool RealtimeMediaFrameDispatcher::hasListener() const {
  std::lock_guard guard(lock_);
  return listener_ != nullptr;
}

// Returns the id that dispatch calls must present. Each activation makes a new one, so frames
// still arriving under an earlier id are ignored; with false there is no id and none matches.
std::optional<orvina::text::SharedText> RealtimeMediaFrameDispatcher::setStream(bool active) {
  std::optional<orvina::text::SharedText> id;
  if (active) id.emplace(orvina::text::randomUuid());
  std::lock_guard guard(lock_);
  ++version_;
  streamID_ = id;
  resetTimeline();
  return id;
}

void RealtimeMediaFrameDispatcher::dispatchVideo(const RealtimeVideoFrame& frame,
                                                 const orvina::text::SharedText& streamID) {
  std::lock_guard guard(lock_);
  if (streamID_ != streamID || !listener_) return;
  const auto pts = frame.presentationTimeStamp();
  if (!pts.isNumeric()) {
    // The frame is dropped, and the next accepted one is marked to show the gap.
    videoDiscontinuous_ = true;
    return;
  }
  // An equal time counts as backwards: 40 after 40 is marked, 41 after 40 is not.
  const bool backwards = lastVideoPTS_ && pts <= *lastVideoPTS_;
  const auto& picture = frame.pixelBuffer();
  const std::array<std::uint32_t, 3> format{std::uint32_t(picture.width()), std::uint32_t(picture.height()),
                                            picture.pixelFormatType()};
  const bool changed = lastVideoFormat_ && *lastVideoFormat_ != format;
  // Updated even if the frame is refused below, so the next one is compared with the last seen,
  // not the last queued.
  lastVideoPTS_ = pts;
  lastVideoFormat_ = format;
  const bool accepted =
      enqueue(RealtimeMediaFrame{streamID, changed || backwards || videoDiscontinuous_, frame}, picture.bytes().size());
  // A refusal is remembered for the next frame: if A is refused and B accepted, B carries the mark
  // and the flag is lowered again.
  videoDiscontinuous_ = !accepted;
}

void RealtimeMediaFrameDispatcher::dispatchAudio(const RtcRemoteAudioFrame& frame,
                                                 const orvina::text::SharedText& streamID) {
  std::lock_guard guard(lock_);
  if (streamID_ != streamID || !listener_) return;
  // Without a resolved time the frame is dropped; otherwise the timeline's own discontinuity flag
  // is combined with the one kept here.
  auto resolved = audioTimeline_.resolve(frame);
  if (!resolved) {
    audioDiscontinuous_ = true;
    return;
  }
  const bool accepted = enqueue(
      RealtimeMediaFrame{streamID, audioDiscontinuous_ || resolved->second, std::move(resolved->first)},
      frame.data.size());
  audioDiscontinuous_ = !accepted;
}

std::size_t RealtimeMediaFrameDispatcher::pendingFrames() const {
  std::lock_guard guard(lock_);
  return pendingFrames_;
}

std::size_t RealtimeMediaFrameDispatcher::pendingBytes() const {
  std::lock_guard guard(lock_);
  return pendingBytes_;
}

// Called with lock_ held. Raising both flags marks the first video and the first audio frame after
// a listener or stream change as discontinuous.
void RealtimeMediaFrameDispatcher::resetTimeline() {
  audioTimeline_.reset();
  lastVideoPTS_.reset();
  lastVideoFormat_.reset();
  audioDiscontinuous_ = true;
  videoDiscontinuous_ = true;
}

bool RealtimeMediaFrameDispatcher::enqueue(RealtimeMediaFrame frame, std::size_t bytes) {
  // Subtracting avoids overflow in the sum and cannot wrap, as pendingBytes_ never exceeds the
  // maximum. With a limit of 100 and 70 pending, 30 bytes fit and 31 are refused.
  if (pendingFrames_ >= maximumPendingFrames_ || bytes > maximumPendingBytes_ - pendingBytes_) return false;
  ++pendingFrames_;
  pendingBytes_ += bytes;
  // Compares entries in the ring, not pendingFrames_, which also counts the frame now being
  // delivered.
  if (pendingCount_ == pending_.size()) {
    // Full ring: a larger one, oldest first.
    std::vector<Pending> larger(std::max<std::size_t>(8, pending_.size() * 2));
    // Unwraps the ring: with 8 entries and the head at 5, slots 5, 6, 7, 0 to 4 move to 0 to 7, so
    // the head can restart at 0.
    for (std::size_t i = 0; i < pendingCount_; ++i) larger[i] = std::move(pending_[(pendingHead_ + i) % pending_.size()]);
    pending_ = std::move(larger);
    pendingHead_ = 0;
  }
  // Wraps past the end: head 6 with 3 entries in 8 slots writes to slot 1.
  pending_[(pendingHead_ + pendingCount_) % pending_.size()] = Pending{std::move(frame), bytes, version_};
  ++pendingCount_;
  scheduleDelivery();
  return true;
}

// Needs lock_ held and at least one entry, which holds because a delivery is scheduled only for a
// ring that is not empty and nothing else removes entries.
RealtimeMediaFrameDispatcher::Pending RealtimeMediaFrameDispatcher::takeOldest() {
  // Moved out, the slot keeps no reference: its picture or samples go with the frame.
  Pending oldest(std::move(pending_[pendingHead_]));
  pendingHead_ = (pendingHead_ + 1) % pending_.size();
  --pendingCount_;
  return oldest;
}

// Called with lock_ held, hence the posting executors: running deliverNext() inline would try to
// take the lock again.
void RealtimeMediaFrameDispatcher::scheduleDelivery() {
  if (isDeliveryScheduled_ || pendingCount_ == 0) return;
  isDeliveryScheduled_ = true;
  // Held, not watched: the function may sit in the dispatcher's own memory.
  auto deliver = [self = shared_from_this()] { self->deliverNext(); };
  if (deliverySlotExecutor_) {
    deliverySlotExecutor_->execute(std::move(deliver));
  } else {
    delivery_.execute(std::move(deliver));
  }
}

void RealtimeMediaFrameDispatcher::deliverNext() {
  std::unique_lock guard(lock_);
  const Pending next = takeOldest();
  std::shared_ptr<const Listener> listener;
  // Checked at delivery, since the listener or stream may have changed while the entry waited. The
  // shared copy keeps the listener alive if it is replaced during its own call.
  if (version_ == next.version && streamID_ == next.frame.streamID) listener = listener_;
  guard.unlock();
  // Called unlocked, so the listener may call back into the dispatcher.
  if (listener) (*listener)(next.frame);
  guard.lock();
  // The limits are released only after the listener returns: with a maximum of one frame, another
  // arriving during the call is refused. Stale entries are settled here too.
  --pendingFrames_;
  pendingBytes_ -= next.bytes;
  // Lowered only now, so listener calls do not overlap. The next frame gets a function of its own,
  // which lets other work on the executor run in between.
  isDeliveryScheduled_ = false;
  scheduleDelivery();
}

}  // namespace quva
