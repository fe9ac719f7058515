/*
 * Stands in for the RTC engine and for the provider that hands it out. Engine operations take the
 * mutex and go through record(), which logs the call and picks the status to return; many also
 * keep their arguments for the getters. Events and frames flow the other way: an emit method posts
 * a job to one of three executors, and the job looks up the delegate when it runs, then calls it
 * with the mutex released. The provider creates one engine on demand, shares it until
 * destroySharedEngine(), and then marks it destroyed.
 */
#include "Support/FakeRtcEngine.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <stdexcept>

namespace quva::testing {
namespace {

std::string text(bool value) { return value ? "true" : "false"; }

// Tests compare this text exactly as logged: channel "room" with uid 7 gives "channel=room uid=7".
std::string describe(const RtcConnection& connection) {
  return "channel=" + connection.channelId + " uid=" + std::to_string(connection.localUid);
}

// Enums are logged as their integer values and the size is cast to int, so a 640 by 480
// configuration starts with "640x480@".
std::string describe(const RtcVideoEncoderConfiguration& c) {
  return std::to_string(int(c.width)) + "x" + std::to_string(int(c.height)) + "@" + std::to_string(c.frameRate) +
         " bitrate=" + std::to_string(c.bitrate) + " min=" + std::to_string(c.minBitrate) +
         " orientation=" + std::to_string(int(c.orientationMode)) + " mirror=" + std::to_string(int(c.mirrorMode)) +
         " degradation=" + std::to_string(int(c.degradationPreference));
}

}  // namespace

// One executor serves events, video and audio alike; use the other constructor to deliver them on
// separate threads.
FakeRtcEngine::FakeRtcEngine(orvina::platform::Executor callbacks)
    : FakeRtcEngine(Threads{callbacks, callbacks, callbacks}) {}

FakeRtcEngine::FakeRtcEngine(Threads threads) : threads_(std::move(threads)) {}

// Stays in force for later calls of the operation until replaced or cleared. The name must match
// the string that the operation passes to record(), which is its method name.
void FakeRtcEngine::setStatus(std::string operation, RtcEngineStatus status) {
  std::lock_guard guard(mutex_);
  statuses_.insert_or_assign(std::move(operation), status);
}

// Used up by the next call and takes precedence over the lasting status. With -7 set once and -2
// set lastingly, the operation returns -7, then -2 from then on.
void FakeRtcEngine::setStatusOnce(std::string operation, RtcEngineStatus status) {
  std::lock_guard guard(mutex_);
  onceStatuses_.insert_or_assign(std::move(operation), status);
}

// Removes both the lasting and the one-time status, so the operation returns 0 again. A pending
// call hook is not affected.
void FakeRtcEngine::clearStatus(const std::string& operation) {
  std::lock_guard guard(mutex_);
  statuses_.erase(operation);
  onceStatuses_.erase(operation);
}

// Feeds the two getUserInfo lookups only; it does not emit any event about the user.
void FakeRtcEngine::addUser(RtcUid uid, std::string userAccount) {
  std::lock_guard guard(mutex_);
  users_.insert_or_assign(uid, std::move(userAccount));
}

void FakeRtcEngine::setNextDataStreamId(int id) {
  std::lock_guard guard(mutex_);
  nextDataStreamId_ = id;
}

// With a uid set, a successful join is answered by a posted onJoinChannelSuccess carrying it. With
// nullopt the join succeeds but stays unanswered, and the test can emit the reply itself.
void FakeRtcEngine::setJoinReply(std::optional<RtcUid> localUid) {
  std::lock_guard guard(mutex_);
  joinReply_ = localUid;
}

void FakeRtcEngine::setCallHookOnce(std::string operation, std::function<void()> hook) {
  std::lock_guard guard(mutex_);
  callHooks_.insert_or_assign(std::move(operation), std::move(hook));
}

// Callers hold mutex_ already. The order is hook, log, then status: destroyed first, then the
// one-time status, then the lasting one, and 0 when nothing is scripted.
RtcEngineStatus FakeRtcEngine::record(std::string operation, std::string arguments) {
  if (const auto hook = callHooks_.find(operation); hook != callHooks_.end()) {
    // Taken out of the map before it runs, so it fires once. It runs on the calling thread, with
    // the caller's lock still held and before this call appears in the log.
    const auto run = std::move(hook->second);
    callHooks_.erase(hook);
    run();
  }
  calls_.push_back({operation, std::move(arguments)});
  // Calls on a destroyed engine are logged too, so a test can detect them. Returning here leaves a
  // one-time status unconsumed.
  if (destroyed_) return kNotInitialized;
  if (const auto once = onceStatuses_.find(operation); once != onceStatuses_.end()) {
    const auto status = once->second;
    onceStatuses_.erase(once);
    return status;
  }
  const auto sticky = statuses_.find(operation);
  return sticky == statuses_.end() ? 0 : sticky->second;
}

// Callbacks.

void FakeRtcEngine::post(const orvina::platform::Executor& executor, std::function<void(FakeRtcEngine&)> job) {
  // Only an engine owned by a shared_ptr has a weak reference to give; one on the stack would
  // otherwise drop its callbacks silently, hence the exception.
  auto weak = weak_from_this();
  if (weak.expired()) throw std::logic_error("FakeRtcEngine must be owned by a shared_ptr");
  // The job holds the engine weakly, so a queued callback does not prolong its life and is skipped
  // once the engine is gone.
  boost::asio::post(executor, [weak = std::move(weak), job = std::move(job)] {
    if (const auto self = weak.lock()) job(*self);
  });
}

void FakeRtcEngine::emitEngineEvent(std::function<void(RtcEngineDelegate&)> callback) {
  post(threads_.events, [callback = std::move(callback)](FakeRtcEngine& self) {
    std::shared_ptr<RtcEngineDelegate> delegate;
    {
      std::lock_guard guard(self.mutex_);
      // Looked up at delivery rather than at the emit call, so an event still queued when the
      // engine is destroyed, or when the delegate dies, is dropped.
      if (!self.destroyed_) delegate = self.engineDelegate_.lock();
    }
    // Called after the lock is released, since a delegate may call engine operations that take
    // mutex_. The local shared_ptr keeps it alive meanwhile.
    if (delegate) callback(*delegate);
  });
}

void FakeRtcEngine::emitChannelEvent(const std::string& channelId, std::function<void(RtcEngineDelegate&)> callback) {
  post(threads_.events, [channelId, callback = std::move(callback)](FakeRtcEngine& self) {
    std::shared_ptr<RtcEngineDelegate> delegate;
    {
      std::lock_guard guard(self.mutex_);
      const auto it = self.channels_.find(channelId);
      // An event for a channel left before delivery finds no entry and is dropped. After a rejoin
      // it goes to the new delegate, because the lookup is by channel id.
      if (!self.destroyed_ && it != self.channels_.end()) delegate = it->second.lock();
    }
    if (delegate) callback(*delegate);
  });
}

void FakeRtcEngine::emitRemoteVideoFrame(RtcOutputVideoFrame frame, RtcUid uid, std::string channelId) {
  post(threads_.video, [frame = std::move(frame), uid, channelId = std::move(channelId)](FakeRtcEngine& self) {
    std::shared_ptr<RtcVideoFrameDelegate> delegate;
    {
      std::lock_guard guard(self.mutex_);
      if (!self.destroyed_) delegate = self.videoDelegate_.lock();
    }
    if (delegate) delegate->onRenderVideoFrame(frame, uid, channelId);
  });
}

void FakeRtcEngine::emitPlaybackAudioFrame(std::vector<std::uint8_t> bytes, RtcEngineAudioFrame frame,
                                           std::string channelId, RtcUid uid) {
  post(threads_.audio, [bytes = std::move(bytes), frame, channelId = std::move(channelId), uid](FakeRtcEngine& self) {
    std::shared_ptr<RtcAudioFrameDelegate> delegate;
    {
      std::lock_guard guard(self.mutex_);
      if (!self.destroyed_) delegate = self.audioDelegate_.lock();
    }
    auto delivered = frame;
    // The samples travel inside the job, so the frame's buffer is replaced here by bytes that live
    // through the delivery, whatever buffer the caller's frame had.
    delivered.buffer = bytes;
    if (delegate) delegate->onPlaybackAudioFrameBeforeMixing(delivered, channelId, uid);
  });
}

// Inspection.

std::vector<FakeRtcEngine::Call> FakeRtcEngine::calls() const {
  // Returns a copy, so the test can walk it while other threads go on making calls.
  std::lock_guard guard(mutex_);
  return calls_;
}

std::vector<std::string> FakeRtcEngine::operations() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> names;
  for (const auto& call : calls_) names.push_back(call.operation);
  return names;
}

std::size_t FakeRtcEngine::callCount(std::string_view operation) const {
  std::lock_guard guard(mutex_);
  return std::size_t(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.operation == operation; }));
}

void FakeRtcEngine::clearCalls() {
  std::lock_guard guard(mutex_);
  calls_.clear();
}

// Each getter evaluates `field` under the lock and returns the result by value. `field` may be an
// expression: the delegate getters test expired(), so they turn false when the delegate's owner
// lets go, even without an explicit reset.
#define FAKE_RTC_GETTER(type, name, field) \
  type FakeRtcEngine::name() const {       \
    std::lock_guard guard(mutex_);         \
    return field;                          \
  }
FAKE_RTC_GETTER(std::vector<FakeRtcEngine::Join>, joins, joins_)
FAKE_RTC_GETTER(std::vector<FakeRtcEngine::MediaOptionsUpdate>, mediaOptionsUpdates, mediaOptionsUpdates_)
FAKE_RTC_GETTER(std::vector<FakeRtcEngine::EncoderConfiguration>, encoderConfigurations, encoderConfigurations_)
FAKE_RTC_GETTER(std::vector<RtcCameraCapturerConfiguration>, cameraCaptures, cameraCaptures_)
FAKE_RTC_GETTER(std::vector<RtcVideoCanvas>, canvases, canvases_)
FAKE_RTC_GETTER(std::vector<FakeRtcEngine::StreamMessage>, streamMessages, streamMessages_)
FAKE_RTC_GETTER(std::vector<RtcExternalVideoFrame>, pushedVideoFrames, pushedVideoFrames_)
FAKE_RTC_GETTER(std::vector<FakeRtcEngine::PushedAudio>, pushedAudio, pushedAudio_)
FAKE_RTC_GETTER(std::set<int>, customAudioTracks, customAudioTracks_)
FAKE_RTC_GETTER(bool, hasVideoFrameDelegate, !videoDelegate_.expired())
FAKE_RTC_GETTER(bool, hasAudioFrameDelegate, !audioDelegate_.expired())
FAKE_RTC_GETTER(bool, hasEngineDelegate, !engineDelegate_.expired())
FAKE_RTC_GETTER(bool, isDestroyed, destroyed_)
#undef FAKE_RTC_GETTER

bool FakeRtcEngine::isInChannel(const std::string& channelId) const {
  // True from an accepted join until the channel is left or the engine is marked destroyed; it
  // does not wait for the join reply.
  std::lock_guard guard(mutex_);
  return channels_.contains(channelId);
}

void FakeRtcEngine::setEngineDelegate(std::shared_ptr<RtcEngineDelegate> delegate) {
  std::lock_guard guard(mutex_);
  // Held weakly: the caller must keep the delegate alive, and passing null stops engine events.
  engineDelegate_ = delegate;
}

// Later operations return kNotInitialized and queued callbacks find no delegate to call. The
// recorded calls, joins and frames remain, so a test that kept the engine can still inspect them.
void FakeRtcEngine::markDestroyed() {
  std::lock_guard guard(mutex_);
  destroyed_ = true;
  engineDelegate_.reset();
  channels_.clear();
  videoDelegate_.reset();
  audioDelegate_.reset();
}

// AgoraRtcRoomEngine.

bool FakeRtcEngine::setVideoFrameDelegate(std::shared_ptr<RtcVideoFrameDelegate> delegate) {
  std::lock_guard guard(mutex_);
  // A refused call returns before the assignment, so the delegate set earlier stays in place.
  // Passing null is logged as "none" and removes it.
  if (record("setVideoFrameDelegate", delegate ? "observer" : "none") < 0) return false;
  videoDelegate_ = delegate;
  return true;
}

bool FakeRtcEngine::setAudioFrameDelegate(std::shared_ptr<RtcAudioFrameDelegate> delegate) {
  std::lock_guard guard(mutex_);
  if (record("setAudioFrameDelegate", delegate ? "observer" : "none") < 0) return false;
  audioDelegate_ = delegate;
  return true;
}

RtcEngineStatus FakeRtcEngine::setPlaybackAudioFrameBeforeMixingParameters(int sampleRate, int channel,
                                                                           int samplesPerCall) {
  std::lock_guard guard(mutex_);
  return record("setPlaybackAudioFrameBeforeMixingParameters",
                std::to_string(sampleRate) + " " + std::to_string(channel) + " " + std::to_string(samplesPerCall));
}

RtcEngineStatus FakeRtcEngine::joinChannelEx(const std::string& token, const std::string& channelId,
                                             const std::string& userAccount,
                                             std::shared_ptr<RtcEngineDelegate> delegate,
                                             const RtcChannelMediaOptions& mediaOptions) {
  // Copied under the lock and used after it, so the reply is emitted without holding mutex_.
  std::optional<RtcUid> reply;
  {
    std::lock_guard guard(mutex_);
    const auto status = record("joinChannelEx", "channel=" + channelId + " account=" + userAccount);
    // Stored before the status check, so joins() lists refused attempts as well, while channels_
    // gets accepted ones only.
    joins_.push_back({token, channelId, userAccount, mediaOptions});
    if (status < 0) return status;
    channels_.insert_or_assign(channelId, delegate);
    reply = joinReply_;
  }
  if (reply) {
    // Posted like other channel events, so it does not run inside this call, and leaving the
    // channel before it is delivered cancels it.
    emitChannelEvent(channelId, [channelId, uid = *reply](RtcEngineDelegate& d) { d.onJoinChannelSuccess(channelId, uid, 0); });
  }
  return 0;
}

RtcEngineStatus FakeRtcEngine::leaveChannelEx(const std::string& channelId, const std::string& userAccount) {
  std::lock_guard guard(mutex_);
  const auto status = record("leaveChannelEx", "channel=" + channelId + " account=" + userAccount);
  // The channel is removed even when a failure status is scripted, so its events stop either way.
  channels_.erase(channelId);
  return status;
}

RtcEngineStatus FakeRtcEngine::updateChannelEx(const RtcChannelMediaOptions& mediaOptions,
                                               const RtcConnection& connection) {
  std::lock_guard guard(mutex_);
  // Kept whatever status follows, so a refused update is listed too.
  mediaOptionsUpdates_.push_back({mediaOptions, connection});
  return record("updateChannelEx", describe(connection));
}

RtcEngineStatus FakeRtcEngine::muteRemoteVideoStreamEx(RtcUid uid, bool mute, const RtcConnection& connection) {
  std::lock_guard guard(mutex_);
  return record("muteRemoteVideoStreamEx", std::to_string(uid) + " mute=" + text(mute) + " " + describe(connection));
}

RtcEngineStatus FakeRtcEngine::muteRemoteAudioStreamEx(RtcUid uid, bool mute, const RtcConnection& connection) {
  std::lock_guard guard(mutex_);
  return record("muteRemoteAudioStreamEx", std::to_string(uid) + " mute=" + text(mute) + " " + describe(connection));
}

RtcEngineStatus FakeRtcEngine::adjustUserPlaybackSignalVolumeEx(RtcUid uid, int volume,
                                                                const RtcConnection& connection) {
  std::lock_guard guard(mutex_);
  return record("adjustUserPlaybackSignalVolumeEx",
                std::to_string(uid) + " volume=" + std::to_string(volume) + " " + describe(connection));
}

RtcEngineStatus FakeRtcEngine::createDataStreamEx(int& streamId, const RtcDataStreamConfig& config,
                                                  const RtcConnection& connection) {
  std::lock_guard guard(mutex_);
  const auto status = record("createDataStreamEx", "ordered=" + text(config.ordered) +
                                                       " syncWithAudio=" + text(config.syncWithAudio) + " " +
                                                       describe(connection));
  // Ids count up from the value set by setNextDataStreamId(): starting at 5, two successful calls
  // give 5 and 6. On failure streamId is left untouched and no id is used up.
  if (status == 0) streamId = nextDataStreamId_++;
  return status;
}

RtcEngineStatus FakeRtcEngine::sendStreamMessageEx(int streamId, std::span<const std::uint8_t> data,
                                                   const RtcConnection& connection) {
  std::lock_guard guard(mutex_);
  const auto status = record("sendStreamMessageEx", std::to_string(streamId) + " bytes=" +
                                                        std::to_string(data.size()) + " " + describe(connection));
  // Only accepted messages are kept, with the bytes copied because the span belongs to the caller.
  // A refused one appears just in the call log.
  if (status == 0) streamMessages_.push_back({streamId, {data.begin(), data.end()}, connection});
  return status;
}

std::optional<RtcUserInfo> FakeRtcEngine::getUserInfoByUidEx(RtcUid uid, const RtcConnection& connection) {
  std::lock_guard guard(mutex_);
  // A scripted failure and an unknown uid both come back as nullopt; the connection is logged but
  // does not narrow the search.
  if (record("getUserInfoByUidEx", std::to_string(uid) + " " + describe(connection)) < 0) return std::nullopt;
  const auto it = users_.find(uid);
  if (it == users_.end()) return std::nullopt;
  return RtcUserInfo{uid, it->second};
}

std::optional<RtcUserInfo> FakeRtcEngine::getUserInfoByUserAccountEx(const std::string& userAccount,
                                                                     const RtcConnection& connection) {
  std::lock_guard guard(mutex_);
  if (record("getUserInfoByUserAccountEx", userAccount + " " + describe(connection)) < 0) return std::nullopt;
  // Users are keyed by uid, so an account needs a scan. If two uids share an account, the first
  // one met is returned.
  for (const auto& [uid, account] : users_) {
    if (account == userAccount) return RtcUserInfo{uid, account};
  }
  return std::nullopt;
}

// AgoraRtcCameraEngine.

RtcEngineStatus FakeRtcEngine::setVideoEncoderConfiguration(const RtcVideoEncoderConfiguration& configuration) {
  std::lock_guard guard(mutex_);
  // The missing connection tells this call apart from the Ex variant, which stores its own in the
  // same list. Refused configurations are listed too.
  encoderConfigurations_.push_back({configuration, std::nullopt});
  return record("setVideoEncoderConfiguration", describe(configuration));
}

RtcEngineStatus FakeRtcEngine::setVideoEncoderConfigurationEx(const RtcVideoEncoderConfiguration& configuration,
                                                              const RtcConnection& connection) {
  std::lock_guard guard(mutex_);
  encoderConfigurations_.push_back({configuration, connection});
  return record("setVideoEncoderConfigurationEx", describe(configuration) + " " + describe(connection));
}

RtcEngineStatus FakeRtcEngine::enableLocalVideo(bool enabled) {
  std::lock_guard guard(mutex_);
  return record("enableLocalVideo", text(enabled));
}

RtcEngineStatus FakeRtcEngine::startCameraCapture(RtcVideoSourceType sourceType,
                                                  const RtcCameraCapturerConfiguration& configuration) {
  std::lock_guard guard(mutex_);
  // Recorded before the status is known, so cameraCaptures() also shows starts that were scripted
  // to fail.
  cameraCaptures_.push_back(configuration);
  return record("startCameraCapture", "source=" + std::to_string(int(sourceType)) + " device=" +
                                          configuration.deviceId + " " + std::to_string(configuration.width) + "x" +
                                          std::to_string(configuration.height) + "@" +
                                          std::to_string(configuration.frameRate));
}

RtcEngineStatus FakeRtcEngine::stopCameraCapture(RtcVideoSourceType sourceType) {
  std::lock_guard guard(mutex_);
  return record("stopCameraCapture", "source=" + std::to_string(int(sourceType)));
}

RtcEngineStatus FakeRtcEngine::startPreview(RtcVideoSourceType sourceType) {
  std::lock_guard guard(mutex_);
  return record("startPreview", "source=" + std::to_string(int(sourceType)));
}

RtcEngineStatus FakeRtcEngine::stopPreview(RtcVideoSourceType sourceType) {
  std::lock_guard guard(mutex_);
  return record("stopPreview", "source=" + std::to_string(int(sourceType)));
}

RtcEngineStatus FakeRtcEngine::setupLocalVideo(const RtcVideoCanvas& canvas) {
  std::lock_guard guard(mutex_);
  // The whole canvas is kept for inspection, while the log says only whether it had a view:
  // "view", or "none" for a null one.
  canvases_.push_back(canvas);
  return record("setupLocalVideo", std::string(canvas.view ? "view" : "none") +
                                       " render=" + std::to_string(int(canvas.renderMode)) +
                                       " mirror=" + std::to_string(int(canvas.mirrorMode)));
}

RtcEngineStatus FakeRtcEngine::setDevice(RtcMediaDeviceType type, const std::string& deviceId) {
  std::lock_guard guard(mutex_);
  return record("setDevice", "type=" + std::to_string(int(type)) + " device=" + deviceId);
}

// RtcEngine.

RtcEngineStatus FakeRtcEngine::enableVideo() {
  std::lock_guard guard(mutex_);
  return record("enableVideo", "");
}

RtcEngineStatus FakeRtcEngine::enableLocalAudio(bool enabled) {
  std::lock_guard guard(mutex_);
  return record("enableLocalAudio", text(enabled));
}

RtcEngineStatus FakeRtcEngine::setExternalVideoSource(bool enable, bool useTexture, RtcExternalVideoSourceKind kind) {
  std::lock_guard guard(mutex_);
  return record("setExternalVideoSource",
                text(enable) + " texture=" + text(useTexture) + " kind=" + std::to_string(int(kind)));
}

RtcEngineStatus FakeRtcEngine::pushExternalVideoFrame(const RtcExternalVideoFrame& frame, int videoTrackId) {
  std::lock_guard guard(mutex_);
  // Refused frames are kept as well, so the size of this list counts attempts, not accepted
  // frames.
  pushedVideoFrames_.push_back(frame);
  return record("pushExternalVideoFrame", "track=" + std::to_string(videoTrackId));
}

RtcEngineStatus FakeRtcEngine::createCustomAudioTrack(RtcAudioTrackType type, const RtcAudioTrackConfig& config) {
  std::lock_guard guard(mutex_);
  const auto status = record("createCustomAudioTrack", "type=" + std::to_string(int(type)) + " playback=" +
                                                           text(config.enableLocalPlayback) +
                                                           " processing=" + text(config.enableAudioProcessing));
  // The return value doubles as track id and error: negative is a failure and creates no track,
  // otherwise the new id is returned in place of the status.
  if (status < 0) return status;
  const int id = nextAudioTrackId_++;
  customAudioTracks_.insert(id);
  return id;
}

RtcEngineStatus FakeRtcEngine::destroyCustomAudioTrack(int trackId) {
  std::lock_guard guard(mutex_);
  const auto status = record("destroyCustomAudioTrack", std::to_string(trackId));
  // A failed destroy leaves the track listed in customAudioTracks(). An id that was never created
  // is not an error here, as erasing it changes nothing.
  if (status == 0) customAudioTracks_.erase(trackId);
  return status;
}

RtcEngineStatus FakeRtcEngine::pushExternalAudioFrameRawData(std::span<const std::uint8_t> data, int samples,
                                                             int sampleRate, int channels, int trackId,
                                                             double timestampMs) {
  std::lock_guard guard(mutex_);
  // The samples are copied out of the caller's span so they outlast the call, and are kept even if
  // the push is refused.
  pushedAudio_.push_back({{data.begin(), data.end()}, samples, sampleRate, channels, trackId, timestampMs});
  return record("pushExternalAudioFrameRawData", "track=" + std::to_string(trackId));
}

// FakeRtcEngineProvider.

FakeRtcEngineProvider::FakeRtcEngineProvider(orvina::platform::Executor callbacks)
    : FakeRtcEngineProvider(FakeRtcEngine::Threads{callbacks, callbacks, callbacks}) {}

FakeRtcEngineProvider::FakeRtcEngineProvider(FakeRtcEngine::Threads threads) : threads_(std::move(threads)) {}

// Applies to later sharedEngine() calls even while an engine exists: they return null, but that
// engine is neither replaced nor destroyed.
void FakeRtcEngineProvider::refuseCreation(bool refuse) {
  std::lock_guard guard(mutex_);
  refuse_ = refuse;
}

// Runs once for each engine created, before sharedEngine() returns it, so statuses and replies are
// in place ahead of the first call. It runs with the provider's mutex_ held and before the engine
// has its delegate.
void FakeRtcEngineProvider::onCreate(std::function<void(FakeRtcEngine&)> script) {
  std::lock_guard guard(mutex_);
  script_ = std::move(script);
}

std::shared_ptr<FakeRtcEngine> FakeRtcEngineProvider::engine() const {
  std::lock_guard guard(mutex_);
  // Null before the first creation and again after destroySharedEngine().
  return engine_;
}

std::vector<RtcEngineConfig> FakeRtcEngineProvider::configurations() const {
  std::lock_guard guard(mutex_);
  return configurations_;
}

std::size_t FakeRtcEngineProvider::destroyCount() const {
  std::lock_guard guard(mutex_);
  // Counts calls to destroySharedEngine(), including those made when no engine existed.
  return destroyCount_;
}

std::shared_ptr<RtcEngine> FakeRtcEngineProvider::sharedEngine(const RtcEngineConfig& config,
                                                               std::shared_ptr<RtcEngineDelegate> delegate) {
  std::lock_guard guard(mutex_);
  // Logged for refused and repeated requests too, so the count can exceed the number of engines
  // made.
  configurations_.push_back(config);
  if (refuse_) return nullptr;
  if (!engine_) {
    engine_ = std::make_shared<FakeRtcEngine>(threads_);
    if (script_) script_(*engine_);
  }
  // A repeated request gets the same engine, but the newest delegate takes over its engine events.
  // The new config is only recorded, not applied.
  engine_->setEngineDelegate(std::move(delegate));
  return engine_;
}

void FakeRtcEngineProvider::destroySharedEngine() {
  std::shared_ptr<FakeRtcEngine> engine;
  {
    std::lock_guard guard(mutex_);
    ++destroyCount_;
    // Moved out so that the next sharedEngine() builds a fresh engine, and so that
    // markDestroyed(), which takes the engine's own mutex, runs without the provider's lock.
    engine = std::move(engine_);
  }
  if (engine) engine->markDestroyed();
}

}  // namespace quva::testing
