/*
 * Stands in for an RTC manager in tests: it talks to no engine, but logs calls as text, keeps the
 * resulting state for inspection and fails or stalls where a test has scripted it. Typical
 * operations take mutex_, go through enter() to log and perhaps throw, and only then change state;
 * the coroutines also stop in pass() while their operation is held. joinRoom() builds a real
 * RtcMessageQueue whose packets come back to onPacketSent(), which reassembles them into the sent
 * texts. Initialization must precede joining and camera capture, and joining must precede
 * publishing and sending. Listeners and queues are called with mutex_ released, so they may call
 * back in.
 */
#include "FakeRtcManager.h"

#include "QuvaSDK/Foundation/RTC/RtcMessageCodec.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace quva::testing {

namespace asio = boost::asio;

namespace {

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// The executor runs both the posted listener callbacks and the message queues; the clock and
// sleeper are only passed on to each queue that joinRoom() makes.
FakeRtcManager::FakeRtcManager(orvina::platform::Executor executor, const orvina::platform::Clock& clock,
                               orvina::platform::Sleeper& sleeper)
    : executor_(std::move(executor)), clock_(clock), sleeper_(sleeper) {}

FakeRtcManager::~FakeRtcManager() {
  // The queue's callbacks hold this object weakly, and by now that weak pointer no longer locks,
  // so anything close() triggers ends there instead of touching a half-destroyed object.
  if (queue_) queue_->close();
}

// Scripting.

void FakeRtcManager::failWith(const std::string& operation, std::optional<QuvaError> error) {
  // The error stays in force for each later call that checks this operation, until an empty
  // optional removes it. Operations that log directly instead of through enter(), such as
  // leaveRoom() and destroy(), never look here.
  std::lock_guard lock(mutex_);
  if (error) {
    failures_.insert_or_assign(operation, *error);
  } else {
    failures_.erase(operation);
  }
}

void FakeRtcManager::failOnce(const std::string& operation, QuvaError error) {
  std::lock_guard lock(mutex_);
  // One error is kept per operation: a second failOnce() before the call replaces the first
  // instead of lining up behind it.
  failuresOnce_.insert_or_assign(operation, std::move(error));
}

void FakeRtcManager::failSends(std::optional<QuvaError> error) {
  std::lock_guard lock(mutex_);
  // Unlike failWith("sendRoomMessage"), which rejects the caller before anything is queued, this
  // makes the queue's packet callback throw, so the message is accepted first and fails later.
  sendFailure_ = std::move(error);
}

void FakeRtcManager::hold(const std::string& operation) {
  std::lock_guard lock(mutex_);
  auto& entry = holds_[operation];
  // Holding an operation twice keeps the existing gate. A fresh one would strand the coroutines
  // already waiting on the old gate, as release() can only open the one stored here.
  if (!entry.gate) entry.gate = std::make_shared<orvina::platform::OneShot<bool>>();
}

void FakeRtcManager::release(const std::string& operation) {
  std::shared_ptr<orvina::platform::OneShot<bool>> gate;
  {
    std::lock_guard lock(mutex_);
    const auto found = holds_.find(operation);
    if (found == holds_.end()) return;
    gate = std::move(found->second.gate);
    // Erasing the entry ends the hold, so later calls pass straight through, while coroutines
    // already waiting keep the gate alive through their own pointers.
    holds_.erase(found);
  }
  // Opened after the lock is gone, because a resumed waiter takes mutex_ in pass() and would
  // deadlock if it were resumed inline.
  if (gate) gate->set(true);
}

// Lets a test find out that a coroutine has really reached the gate before it acts. The count goes
// back to 0 on release, since the entry is erased.
std::size_t FakeRtcManager::waiting(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  const auto found = holds_.find(operation);
  return found == holds_.end() ? 0 : found->second.waiting;
}

void FakeRtcManager::leaveCancelsWaitingJoins(bool on) {
  std::lock_guard lock(mutex_);
  leaveCancelsJoins_ = on;
}

// Observation.

std::vector<std::string> FakeRtcManager::calls() const {
  // The accessors return copies made under the lock, so a test can examine a result while other
  // threads go on changing the state.
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeRtcManager::count(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  return std::size_t(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& call) {
    // Entries are the operation name, optionally followed by a space and arguments. Matching the
    // name plus a space keeps prefixes apart: count("send") counts "send hello" but not
    // "sendRoomMessage".
    return call == operation || call.starts_with(operation + " ");
  }));
}

void FakeRtcManager::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

bool FakeRtcManager::initialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

bool FakeRtcManager::joined() const {
  std::lock_guard lock(mutex_);
  return joined_;
}

std::optional<RoomJoinConfiguration> FakeRtcManager::lastJoin() const {
  std::lock_guard lock(mutex_);
  return lastJoin_;
}

std::vector<FakeRtcManager::SentMessage> FakeRtcManager::enqueuedMessages() const {
  std::lock_guard lock(mutex_);
  return enqueued_;
}

std::vector<std::string> FakeRtcManager::sentMessages() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<QuvaError> FakeRtcManager::queueFailures() const {
  std::lock_guard lock(mutex_);
  return queueFailures_;
}

std::optional<VideoEncodingConfiguration> FakeRtcManager::encoding() const {
  std::lock_guard lock(mutex_);
  return encoding_;
}

std::optional<bool> FakeRtcManager::mirror() const {
  std::lock_guard lock(mutex_);
  return mirror_;
}

std::vector<VideoFrame> FakeRtcManager::pushedVideoFrames() const {
  std::lock_guard lock(mutex_);
  return pushedVideo_;
}

std::size_t FakeRtcManager::pushedAudioFrameCount() const {
  std::lock_guard lock(mutex_);
  return pushedAudio_;
}

bool FakeRtcManager::publishingVideo() const {
  std::lock_guard lock(mutex_);
  return publishingVideo_;
}

bool FakeRtcManager::publishingAudio() const {
  std::lock_guard lock(mutex_);
  return publishingAudio_;
}

std::map<std::string, bool> FakeRtcManager::videoSubscriptions() const {
  std::lock_guard lock(mutex_);
  return videoSubscriptions_;
}

std::map<std::string, bool> FakeRtcManager::audioSubscriptions() const {
  std::lock_guard lock(mutex_);
  return audioSubscriptions_;
}

std::map<std::string, int> FakeRtcManager::remoteVolumes() const {
  std::lock_guard lock(mutex_);
  return volumes_;
}

std::optional<RemoteStream> FakeRtcManager::remoteVideoStream() const {
  std::lock_guard lock(mutex_);
  return videoStream_;
}

std::optional<RemoteStream> FakeRtcManager::remoteAudioStream() const {
  std::lock_guard lock(mutex_);
  return audioStream_;
}

std::optional<RtcCameraConfiguration> FakeRtcManager::cameraConfiguration() const {
  std::lock_guard lock(mutex_);
  return camera_;
}

// Engine side.

template <class F>
void FakeRtcManager::postToListener(F call) {
  // The weak capture lets a posted callback lapse if the manager has gone by the time it runs. It
  // also means the manager must be owned by a shared_ptr: otherwise weak_from_this() is empty and
  // each emitted event vanishes silently.
  asio::post(executor_, [weak = weak_from_this(), call = std::move(call)] {
    if (const auto self = weak.lock()) call(*self);
  });
}

void FakeRtcManager::emitRemoteVideoPublished(const std::string& userID, bool published) {
  // Arguments are captured by value because the job runs after the caller has returned. The
  // listener is looked up when the job runs, so one installed between the emit and the run still
  // receives the event, and one that has been destroyed is skipped.
  postToListener([userID, published](FakeRtcManager& self) {
    std::unique_lock lock(self.mutex_);
    // Promoting the weak pointer under the lock guards against a concurrent setEventListener();
    // the strong pointer then keeps the listener alive for the call made after unlocking.
    const auto listener = self.eventListener_.lock();
    lock.unlock();
    if (listener) listener->onRemoteVideoPublished(userID, published);
  });
}

void FakeRtcManager::emitRtcFailure(const QuvaError& error) {
  postToListener([error](FakeRtcManager& self) {
    std::unique_lock lock(self.mutex_);
    const auto listener = self.eventListener_.lock();
    lock.unlock();
    if (listener) listener->onRtcFailure(error);
  });
}

void FakeRtcManager::emitNetworkQuality(RtcQualityLevel uplink, RtcQualityLevel downlink) {
  postToListener([uplink, downlink](FakeRtcManager& self) {
    std::unique_lock lock(self.mutex_);
    const auto listener = self.qualityListener_.lock();
    lock.unlock();
    if (listener) listener->onNetworkQuality(uplink, downlink);
  });
}

void FakeRtcManager::emitUplinkStatistics(const UplinkVideoStatistics& statistics) {
  postToListener([statistics](FakeRtcManager& self) {
    std::unique_lock lock(self.mutex_);
    const auto listener = self.qualityListener_.lock();
    lock.unlock();
    if (listener) listener->onUplinkVideoStatistics(statistics);
  });
}

void FakeRtcManager::emitDownlinkStatistics(const DownlinkVideoStatistics& statistics) {
  postToListener([statistics](FakeRtcManager& self) {
    std::unique_lock lock(self.mutex_);
    const auto listener = self.qualityListener_.lock();
    lock.unlock();
    if (listener) listener->onDownlinkVideoStatistics(statistics);
  });
}

// All four arguments are plain values, so the default copy capture takes everything the later run
// needs.
void FakeRtcManager::emitPerformanceAlarm(bool limited, int width, int height, int frameRate) {
  postToListener([=](FakeRtcManager& self) {
    std::unique_lock lock(self.mutex_);
    const auto listener = self.qualityListener_.lock();
    lock.unlock();
    if (listener) listener->onPerformanceAlarm(limited, width, height, frameRate);
  });
}

// Runs the listener on the calling thread before returning, unlike the emit functions, which post.
// The result is false when no listener is set, so a test can check that a frame had nowhere to go.
bool FakeRtcManager::deliverRemoteVideoFrame(const RealtimeVideoFrame& frame) {
  std::unique_lock lock(mutex_);
  // Copying the shared pointer keeps the callable alive even if the listener clears or replaces
  // itself while it is running.
  const auto listener = videoListener_;
  lock.unlock();
  if (!listener) return false;
  (*listener)(frame);
  return true;
}

bool FakeRtcManager::deliverRemoteAudioFrame(const RtcRemoteAudioFrame& frame) {
  std::unique_lock lock(mutex_);
  const auto listener = audioListener_;
  lock.unlock();
  if (!listener) return false;
  (*listener)(frame);
  return true;
}

bool FakeRtcManager::cameraPreviewReady() {
  std::unique_lock lock(mutex_);
  // Start listeners fire at most once. Taking one out and dropping the other makes the first
  // outcome final: after a successful cameraPreviewReady(), both it and cameraFailed() return
  // false until startCameraCapture() installs new listeners.
  auto listener = std::exchange(cameraReady_, nullptr);
  cameraError_ = nullptr;
  lock.unlock();
  if (!listener) return false;
  // Called unlocked, so the listener may itself stop or restart the capture.
  listener();
  return true;
}

bool FakeRtcManager::cameraFailed(const QuvaError& error) {
  std::unique_lock lock(mutex_);
  // Mirrors cameraPreviewReady() with the roles swapped. The stored camera configuration is left
  // alone, so cameraConfiguration() still reports the capture after a failure.
  auto listener = std::exchange(cameraError_, nullptr);
  cameraReady_ = nullptr;
  lock.unlock();
  if (!listener) return false;
  listener(error);
  return true;
}

// Shared steps.

void FakeRtcManager::enter(std::unique_lock<std::mutex>& lock, const std::string& operation,
                           const std::string& arguments) {
  (void)lock;
  // Logged before the scripted error is thrown, so calls() and count() include attempts that
  // failed.
  calls_.push_back(arguments.empty() ? operation : operation + " " + arguments);
  throwScripted(operation);
}

// Needs mutex_ held by the caller. A one-time error wins over a lasting one and is used up by the
// throw: with both scripted, the first call throws the one-time error and the next call the
// lasting one.
void FakeRtcManager::throwScripted(const std::string& operation) {
  if (const auto once = failuresOnce_.find(operation); once != failuresOnce_.end()) {
    // Copied first, because erasing the entry destroys the error it holds.
    const QuvaError error = once->second;
    failuresOnce_.erase(once);
    throw error;
  }
  if (const auto always = failures_.find(operation); always != failures_.end()) throw always->second;
}

// Returns at once unless the operation is held, otherwise waits until release(). The name is kept
// by reference across the suspension, so callers await the result in the same expression that
// creates the string.
asio::awaitable<void> FakeRtcManager::pass(const std::string& operation) {
  std::shared_ptr<orvina::platform::OneShot<bool>> gate;
  {
    std::lock_guard lock(mutex_);
    const auto found = holds_.find(operation);
    if (found == holds_.end() || !found->second.gate) co_return;
    gate = found->second.gate;
    ++found->second.waiting;
  }
  // A destructor does the uncounting, so it also happens when the wait ends by an exception or the
  // coroutine is destroyed while suspended.
  struct Leave {
    FakeRtcManager& self;
    const std::string& operation;
    ~Leave() {
      std::lock_guard lock(self.mutex_);
      // After release() the entry is gone and there is nothing to uncount. If the operation has
      // been held anew, the entry starts at 0, and the test for a positive count stops the
      // unsigned value from wrapping.
      if (const auto found = self.holds_.find(operation); found != self.holds_.end() && found->second.waiting > 0) {
        --found->second.waiting;
      }
    }
  } leave{*this, operation};
  co_await gate->wait();
}

void FakeRtcManager::onPacketSent(const RtcPacket& packet) {
  std::unique_lock lock(mutex_);
  // Checked before the reassembler sees the packet, so a failed packet leaves no trace in a partly
  // assembled message. The exception goes to the message queue that invoked this callback.
  if (sendFailure_) throw *sendFailure_;
  auto result = reassembler_.accept(packet);
  // A message is present only once the reassembler has completed one, so a text split over several
  // packets is logged once. The log line must come first, as the next statement moves the text
  // away.
  if (result.message) calls_.push_back("send " + *result.message);
  if (result.message) sent_.push_back(std::move(*result.message));
}

// Lifecycle.

asio::awaitable<void> FakeRtcManager::initialize() {
  {
    std::unique_lock lock(mutex_);
    enter(lock, "initialize");
  }
  co_await pass("initialize");
  // The flag is set only after the gate: while "initialize" is held, initialized() is still false
  // and a join is refused.
  std::lock_guard lock(mutex_);
  initialized_ = true;
}

asio::awaitable<void> FakeRtcManager::destroy() {
  std::shared_ptr<RtcMessageQueue> queue;
  {
    std::unique_lock lock(mutex_);
    // Logged directly, so destruction cannot be made to fail, though it can be held.
    calls_.push_back("destroy");
    queue = std::move(queue_);
    joined_ = false;
    initialized_ = false;
    videoListener_ = nullptr;
    audioListener_ = nullptr;
    videoStream_.reset();
    audioStream_.reset();
  }
  if (queue) queue->close();
  // Teardown is complete before the gate, the reverse of initialize(): a test holding "destroy"
  // already sees the room left and the frame listeners gone.
  co_await pass("destroy");
}

asio::awaitable<void> FakeRtcManager::joinRoom(RoomJoinConfiguration configuration) {
  std::uint64_t leavesBefore = 0;
  {
    std::unique_lock lock(mutex_);
    enter(lock, "joinRoom", configuration.roomID + " " + configuration.userAccount);
    if (!initialized_) throw QuvaError(QuvaErrorCode::rtcError, "RTC engine is not initialized");
    // Stored before the gate, so lastJoin() reports the attempt even while it is held or if it is
    // later cancelled.
    lastJoin_ = configuration;
    // Remembers how many leaves had happened, to detect one that occurs during the wait. If the
    // count is 2 here and leaveRoom() makes it 3 while the join is held, the check after the gate
    // sees the difference.
    leavesBefore = leaveCount_;
  }
  co_await pass("joinRoom");
  {
    std::lock_guard lock(mutex_);
    // Cancellation is opt-in through leaveCancelsWaitingJoins(). With it off, a join that was
    // overtaken by a leave still completes and sets joined_.
    if (leaveCancelsJoins_ && leaveCount_ != leavesBefore) {
      throw QuvaError(QuvaErrorCode::cancelled, "RTC join room was cancelled");
    }
  }
  std::shared_ptr<RtcMessageQueue> previous;
  auto queue = std::make_shared<RtcMessageQueue>(
      executor_,
      [weak = weak_from_this()](const RtcPacket& packet) {
        if (const auto self = weak.lock()) self->onPacketSent(packet);
      },
      [weak = weak_from_this()](const QuvaError& error) {
        if (const auto self = weak.lock()) {
          // Takes mutex_ itself, so code that makes the queue report an error must not be holding
          // it.
          std::lock_guard lock(self->mutex_);
          self->queueFailures_.push_back(error);
        }
      },
      clock_, sleeper_);
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(queue_, queue);
    joined_ = true;
  }
  // A join without a leave in between replaces the queue. The old one is closed outside the lock
  // because the queue's callbacks take mutex_, which is not recursive.
  if (previous) previous->close();
}

asio::awaitable<void> FakeRtcManager::leaveRoom() {
  std::shared_ptr<RtcMessageQueue> queue;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("leaveRoom");
    // Counted even when no room is joined, since its purpose is to let a waiting joinRoom() notice
    // the leave.
    ++leaveCount_;
    // Moving the queue out makes sendRoomMessage() fail from this moment, before the old queue is
    // closed and before any hold on "leaveRoom" is released.
    queue = std::move(queue_);
    joined_ = false;
    publishingVideo_ = false;
    publishingAudio_ = false;
  }
  if (queue) queue->close();
  co_await pass("leaveRoom");
}

asio::awaitable<void> FakeRtcManager::awaitPendingMessages() {
  std::shared_ptr<RtcMessageTask> last;
  {
    std::unique_lock lock(mutex_);
    enter(lock, "awaitPendingMessages");
    if (!queue_) throw QuvaError(QuvaErrorCode::rtcError, "RTC room is not joined");
    // The last task is picked before the gate, so messages sent while this call is held are not
    // part of what it waits for.
    last = queue_->lastTask();
  }
  co_await pass("awaitPendingMessages");
  co_await RtcMessageQueue::waitForCompletion(std::move(last));
}

// Encoder and sources.

void FakeRtcManager::configureVideoEncoding(const VideoEncodingConfiguration& configuration) {
  std::unique_lock lock(mutex_);
  // The log text has the form size, rate, then bitrate range: 1280 by 720 at 30 with bitrates 1000
  // and 2000 gives "configureVideoEncoding 1280x720@30 1000-2000".
  enter(lock, "configureVideoEncoding",
        std::to_string(configuration.width) + "x" + std::to_string(configuration.height) + "@" +
            std::to_string(configuration.frameRate) + " " + std::to_string(configuration.minimumBitrate) + "-" +
            std::to_string(configuration.maximumBitrate));
  // Reached only if enter() did not throw, so a scripted failure leaves the previous encoding in
  // place. The other setters follow the same order.
  encoding_ = configuration;
}

void FakeRtcManager::configureLocalVideoMirror(bool mirrored) {
  std::unique_lock lock(mutex_);
  enter(lock, "configureLocalVideoMirror", boolText(mirrored));
  mirror_ = mirrored;
}

void FakeRtcManager::useExternalVideoSource() {
  std::unique_lock lock(mutex_);
  enter(lock, "useExternalVideoSource");
}

void FakeRtcManager::startAudioCapture() {
  std::unique_lock lock(mutex_);
  enter(lock, "startAudioCapture");
}

void FakeRtcManager::stopAudioCapture() {
  std::unique_lock lock(mutex_);
  enter(lock, "stopAudioCapture");  // records the call; throws only when a test scripted it
}

void FakeRtcManager::startExternalAudioSource() {
  std::unique_lock lock(mutex_);
  enter(lock, "startExternalAudioSource");
}

void FakeRtcManager::stopExternalAudioSource() {
  std::unique_lock lock(mutex_);
  enter(lock, "stopExternalAudioSource");
}

void FakeRtcManager::pushExternalVideoFrame(const VideoFrame& frame) {
  // Pushes are frequent: they are counted, not logged.
  std::unique_lock lock(mutex_);
  // Called directly because enter() would log the push. A push that fails by script is not added
  // to the stored frames.
  throwScripted("pushExternalVideoFrame");
  pushedVideo_.push_back(frame);
}

void FakeRtcManager::pushExternalAudioFrame(const AudioFrame& frame) {
  (void)frame;
  std::unique_lock lock(mutex_);
  throwScripted("pushExternalAudioFrame");
  // Audio content is dropped and only the number of accepted pushes is kept, whereas video frames
  // are stored whole.
  ++pushedAudio_;
}

// Publication.

void FakeRtcManager::publishLocalVideo() {
  std::unique_lock lock(mutex_);
  enter(lock, "publishLocalVideo");
  // Comes after enter(), so a refused attempt is still logged, and a scripted error takes
  // precedence over this one.
  if (!joined_) throw QuvaError(QuvaErrorCode::rtcError, "RTC room is not joined");
  publishingVideo_ = true;
}

void FakeRtcManager::unpublishLocalVideo() {
  std::unique_lock lock(mutex_);
  enter(lock, "unpublishLocalVideo");
  publishingVideo_ = false;
}

void FakeRtcManager::publishLocalAudio() {
  std::unique_lock lock(mutex_);
  enter(lock, "publishLocalAudio");
  if (!joined_) throw QuvaError(QuvaErrorCode::rtcError, "RTC room is not joined");
  publishingAudio_ = true;
}

void FakeRtcManager::unpublishLocalAudio() {
  std::unique_lock lock(mutex_);
  enter(lock, "unpublishLocalAudio");
  publishingAudio_ = false;
}

void FakeRtcManager::subscribeRemoteVideo(const std::string& userID, bool subscribe) {
  std::unique_lock lock(mutex_);
  enter(lock, "subscribeRemoteVideo", userID + " " + boolText(subscribe));
  // Unsubscribing stores false instead of removing the user, so a test can tell "unsubscribed"
  // from "never asked". No joined room is required.
  videoSubscriptions_[userID] = subscribe;
}

void FakeRtcManager::subscribeRemoteAudio(const std::string& userID, bool subscribe) {
  std::unique_lock lock(mutex_);
  enter(lock, "subscribeRemoteAudio", userID + " " + boolText(subscribe));
  audioSubscriptions_[userID] = subscribe;
}

void FakeRtcManager::setRemoteAudioVolume(int volume, const std::string& userID) {
  std::unique_lock lock(mutex_);
  // The volume comes before the user in the log, as in "setRemoteAudioVolume 50 u1". The value is
  // stored as given, with no range check.
  enter(lock, "setRemoteAudioVolume", std::to_string(volume) + " " + userID);
  volumes_[userID] = volume;
}

// There is one video slot, not one per stream: a new listener replaces the old one whatever its
// stream, and an empty listener clears the slot even if the stream passed differs from the stored
// one.
void FakeRtcManager::setRemoteVideoFrameListener(VideoFrameListener listener, const RemoteStream& stream) {
  std::unique_lock lock(mutex_);
  enter(lock, "setRemoteVideoFrameListener", (listener ? "set " : "clear ") + stream.roomID + " " + stream.userID);
  if (listener) {
    // Held through a shared pointer so that deliverRemoteVideoFrame() can keep the callable alive
    // without the lock.
    videoListener_ = std::make_shared<const VideoFrameListener>(std::move(listener));
    videoStream_ = stream;
  } else {
    videoListener_ = nullptr;
    videoStream_.reset();
  }
}

void FakeRtcManager::setRemoteAudioFrameListener(AudioFrameListener listener, const RemoteStream& stream) {
  std::unique_lock lock(mutex_);
  enter(lock, "setRemoteAudioFrameListener", (listener ? "set " : "clear ") + stream.roomID + " " + stream.userID);
  if (listener) {
    audioListener_ = std::make_shared<const AudioFrameListener>(std::move(listener));
    audioStream_ = stream;
  } else {
    audioListener_ = nullptr;
    audioStream_.reset();
  }
}

void FakeRtcManager::setEventListener(std::weak_ptr<RtcEventListener> listener) {
  std::unique_lock lock(mutex_);
  // Logged without enter(), so installing a listener cannot be scripted to fail. Only a weak
  // pointer is stored; the caller has to keep the listener alive.
  calls_.push_back("setEventListener");
  eventListener_ = std::move(listener);
}

void FakeRtcManager::setQualityListener(std::weak_ptr<RtcQualityListener> listener) {
  std::unique_lock lock(mutex_);
  calls_.push_back("setQualityListener");
  qualityListener_ = std::move(listener);
}

// Room messages.

std::shared_ptr<RtcMessageTask> FakeRtcManager::sendRoomMessage(std::string_view message, bool reportFailure,
                                                                const std::optional<std::string>& replacingPendingMessage) {
  std::shared_ptr<RtcMessageQueue> queue;
  {
    std::unique_lock lock(mutex_);
    // The text is left out of this log entry. It shows up later as "send" plus the text, once the
    // queue has delivered the packets, so the log tells accepted from delivered messages.
    enter(lock, "sendRoomMessage");
    if (!queue_) throw QuvaError(QuvaErrorCode::rtcError, "RTC room is not joined");
    // A shared copy keeps the queue valid if leaveRoom() drops it between the unlock and the
    // enqueue below.
    queue = queue_;
    enqueued_.push_back({std::string(message), reportFailure, replacingPendingMessage});
  }
  // Called unlocked, because the queue's send and failure callbacks lock mutex_. The reply is the
  // queue's own task, which the caller can use to follow the message.
  return queue->enqueue(RtcMessageCodec::encode(message), reportFailure, replacingPendingMessage);
}

void FakeRtcManager::discardPendingMessages(const std::optional<std::string>& key) {
  std::shared_ptr<RtcMessageQueue> queue;
  {
    std::unique_lock lock(mutex_);
    calls_.push_back(key ? "discardPendingMessages " + *key : "discardPendingMessages");
    queue = queue_;
  }
  // Without a room the request is logged and otherwise ignored, unlike sendRoomMessage(), which
  // throws.
  if (queue) queue->discardPendingMessages(key);
}

// Camera.

void FakeRtcManager::startCameraCapture(const RtcCameraConfiguration& configuration,
                                        PreviewReadyListener previewReadyListener, ErrorListener errorListener) {
  std::unique_lock lock(mutex_);
  enter(lock, "startCameraCapture",
        configuration.deviceID + " " + std::to_string(configuration.width) + "x" +
            std::to_string(configuration.height) + "@" + std::to_string(configuration.frameRate));
  // Checked before anything is replaced, so a refused start keeps the earlier configuration and
  // listeners.
  if (!initialized_) throw QuvaError(QuvaErrorCode::rtcError, "RTC engine is not initialized");
  camera_ = configuration;
  cameraReady_ = std::move(previewReadyListener);
  cameraError_ = std::move(errorListener);
}

void FakeRtcManager::switchCameraCapture(const std::string& deviceID) {
  std::unique_lock lock(mutex_);
  enter(lock, "switchCameraCapture", deviceID);
  // With no capture running the switch is only logged; it does not start one.
  if (camera_) camera_->deviceID = deviceID;
}

void FakeRtcManager::updateCameraCapture(const VideoFormat& videoFormat, std::int64_t frameRate) {
  std::unique_lock lock(mutex_);
  enter(lock, "updateCameraCapture",
        std::to_string(videoFormat.width) + "x" + std::to_string(videoFormat.height) + "@" +
            std::to_string(frameRate));
  // Size and rate change in place, while the device and the pending start listeners stay as they
  // were.
  if (camera_) {
    camera_->width = videoFormat.width;
    camera_->height = videoFormat.height;
    camera_->frameRate = frameRate;
  }
}

void FakeRtcManager::stopCameraCapture() {
  std::unique_lock lock(mutex_);
  enter(lock, "stopCameraCapture");
  camera_.reset();
  // Dropped without being called, so after a stop cameraPreviewReady() and cameraFailed() return
  // false.
  cameraReady_ = nullptr;
  cameraError_ = nullptr;
}

void FakeRtcManager::attachCameraPreview(const std::shared_ptr<RtcVideoView>& view, VideoContentMode contentMode,
                                         bool mirrored) {
  (void)view;
  std::unique_lock lock(mutex_);
  // The view is ignored: only the content mode and mirroring can be checked, through the log.
  enter(lock, "attachCameraPreview", std::string(rawValue(contentMode)) + " " + boolText(mirrored));
}

void FakeRtcManager::detachCameraPreview(const std::shared_ptr<RtcVideoView>& view) {
  (void)view;
  std::unique_lock lock(mutex_);
  enter(lock, "detachCameraPreview");
}

}  // namespace quva::testing
