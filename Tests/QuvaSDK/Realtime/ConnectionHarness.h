/*
 * Lets a test drive the connection manager step by step and steer each outcome. ConnectionFixture
 * wires the manager to the fakes; start() launches an operation and polls until nothing more can
 * run, which leaves it either finished or held at a gate. A test sets gates and failures on the
 * fakes beforehand, may change state while an operation is held, then opens the gate and polls
 * again. Afterwards it compares the shared log or the state the fakes have kept. Log entries are
 * plain strings, so their exact form is part of what tests rely on.
 */
#pragma once

// One connection manager whose strand and main executor run on one hand-polled io_context, over
// recording fakes of the session service, the stream controller with its room and quality
// controllers, the render controller and the interaction controller. Every fake writes its calls
// into one shared log, so that tests read the order across components. The media service is the
// real one, over a platform without frame interpolation.

#include "Platform/Async/OneShot.h"
#include "QuvaSDK/Realtime/QuvaRealtimeConnectionManager.h"
#include "Support/AsyncTestSupport.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/ScopedLogCapture.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quva::testing {

using orvina::testing::Outcome;
using CallLog = std::shared_ptr<std::vector<std::string>>;
using Gate = std::shared_ptr<orvina::platform::OneShot<bool>>;

// Drops fractions instead of rounding: 1080.0 by 1920.0 gives "1080x1920", and 719.9 would give
// "719".
inline std::string sizeText(double width, double height) {
  return std::to_string(std::int64_t(width)) + "x" + std::to_string(std::int64_t(height));
}

// Hands out a preset session and keeps the heartbeat's failure handler, so that a test decides
// when a heartbeat fails.
class FakeSessionService final : public RealtimeSessionServicing {
 public:
  explicit FakeSessionService(CallLog log) : log_(std::move(log)) {}

  boost::asio::awaitable<RealtimeSession> createSession(RealtimeModel) override {
    log_->push_back("createSession");
    // The call is logged before the wait, so a test can see that creation has begun while it is
    // held here. A null gate does not suspend.
    if (createGate) co_await createGate->wait();
    // The session is copied after the gate opens, so changes a test makes during the wait are
    // still returned.
    co_return session;
  }
  void startHeartbeat(std::string sessionID, HeartbeatFailureHandler onFailure) override {
    log_->push_back("startHeartbeat:" + sessionID);
    // Kept for the test to invoke. stopHeartbeat() does not clear it, so a late failure, arriving
    // after the stop, can be played too.
    heartbeatFailure = std::move(onFailure);
  }
  void stopHeartbeat() override { log_->push_back("stopHeartbeat"); }
  boost::asio::awaitable<void> closeSession(std::string sessionID) override {
    log_->push_back("closeSession:" + sessionID);
    // Throws a copy and leaves the failure set, so later closes fail as well until the test resets
    // it.
    if (closeFailure) throw *closeFailure;
    co_return;
  }

  // The default session carries a connection; "room-1" and "bot-7" from it turn up in the log
  // entries for the join and the room configuration.
  RealtimeSession session{"session-1", "user-1", "ACTIVE",
                          RealtimeSessionConnection{"room-1", "user-1", "token-1", "bot-7"}, std::nullopt};
  Gate createGate;
  std::optional<QuvaError> closeFailure;
  HeartbeatFailureHandler heartbeatFailure;

 private:
  CallLog log_;
};

class FakeRoomController final : public RoomControlling {
 public:
  explicit FakeRoomController(CallLog log) : log_(std::move(log)) {}

  // Logs, waits, checks that the caller is still active and only then applies the preset failure.
  // If a test makes the connect stale while the join is held, the exception from ensureActive
  // therefore comes before joinFailure.
  boost::asio::awaitable<void> join(RealtimeSessionConnection connection, EnsureActive ensureActive) override {
    log_->push_back("join:" + connection.roomID);
    if (joinGate) co_await joinGate->wait();
    // The return value is not used, so the check can stop the join only by throwing.
    ensureActive();
    if (joinFailure) throw *joinFailure;
  }
  boost::asio::awaitable<void> leave() override {
    log_->push_back("leave");
    co_return;
  }
  boost::asio::awaitable<void> startGeneration(std::string, RealtimeVideoFormat, std::optional<RealtimeSize>,
                                               RealtimeContext, bool, bool) override {
    co_return;
  }
  boost::asio::awaitable<void> changeGenerationCondition(std::string, RealtimeVideoFormat,
                                                         std::optional<RealtimeSize>, RealtimeContext, bool,
                                                         bool) override {
    co_return;
  }
  boost::asio::awaitable<void> changeTargetSize(std::string taskID, RealtimeSize size,
                                                EnsureActive ensureActive) override {
    // Unlike in join, the check comes before the log entry: a request refused as stale leaves no
    // trace in the log.
    ensureActive();
    log_->push_back("changeTargetSize:" + taskID + ":" + sizeText(size.width, size.height));
    co_return;
  }
  boost::asio::awaitable<void> stopGeneration(std::string) override { co_return; }
  boost::asio::awaitable<void> sendTracks(std::string, std::vector<RealtimePoint>) override { co_return; }

  Gate joinGate;
  std::optional<QuvaError> joinFailure;

 private:
  CallLog log_;
};

class FakeEncodingController final : public EncodingControlling {
 public:
  explicit FakeEncodingController(CallLog log) : log_(std::move(log)) {}
  void configure(const RealtimeVideoFormat& format) override {
    // A format of 1080 by 1920 at 30 frames gives "configure:1080x1920@30". The entry is written
    // even when the call then throws.
    log_->push_back("configure:" + sizeText(double(format.width), double(format.height)) + "@" +
                    std::to_string(format.fps));
    if (failure) throw *failure;
  }
  std::optional<QuvaError> failure;

 private:
  CallLog log_;
};

// Makes no quality decisions of its own: proposals come back as default values, and the levels are
// those a test has set through prepare().
class FakeQualityController final : public QualityControlling {
 public:
  explicit FakeQualityController(CallLog log) : log_(std::move(log)) {}

  QualityConfiguration prepareQuality(const RealtimeVideoFormat&, const std::string&, std::int64_t, bool) override {
    return {};
  }
  QualityChange proposeQuality(const RealtimeNetworkQuality&, double) override { return {}; }
  // Records direction, level and success but leaves `directions` unchanged, so a test that needs
  // the new level to show must set it itself.
  void completeQuality(bool downlink, RealtimeQualityLevel level, bool success) override {
    log_->push_back(std::string("complete:") + (downlink ? "down" : "up") + ":L" + std::to_string(rawValue(level)) +
                    (success ? ":ok" : ":failed"));
  }
  void resetQuality() override { log_->push_back("resetQuality"); }
  // Returns a copy, so the caller cannot alter the fake's levels through it.
  QualityDirections qualityDirections() override { return directions; }
  void setUplinkVideoStatisticsEnabled(bool) override {}
  void setDownlinkVideoStatisticsUser(std::optional<std::string>) override {}
  void setNetworkQualityListener(NetworkQualityListener) override {}
  void setPerformanceAlarmListener(PerformanceAlarmListener) override {}
  void setUplinkStatisticsListener(UplinkStatisticsListener) override {}
  void setDownlinkStatisticsListener(DownlinkStatisticsListener) override {}
  void setAdaptiveListener(AdaptiveListener) override {}
  void resetSampleCounters() override { log_->push_back("resetSampleCounters"); }

  // Both directions at their levels over `baseline`.
  void prepare(const RealtimeVideoFormat& baseline, RealtimeQualityLevel uplink, RealtimeQualityLevel downlink,
               std::int64_t minimumInputPixels = 0) {
    // emplace discards an earlier value, so prepare() can be called again in the middle of a test.
    // The flag is false for the uplink and true for the downlink, as in completeQuality.
    directions.uplink.emplace(baseline, false, minimumInputPixels, uplink);
    directions.downlink.emplace(baseline, true, minimumInputPixels, downlink);
  }

  QualityDirections directions;

 private:
  CallLog log_;
};

// Keeps two pointers to each sub-controller: one of the fake's type for tests and one of the
// interface type for the manager. The accessors return references to interface pointers, and
// converting from the fake's pointer on the spot would return a reference to a dead temporary.
class FakeStreamController final : public StreamControlling {
 public:
  // The log is copied into the three fakes before it is moved into log_. Members are initialized
  // in declaration order, so log_ must stay declared after them, or the fakes would receive an
  // empty pointer.
  explicit FakeStreamController(CallLog log)
      : room(std::make_shared<FakeRoomController>(log)),
        encoding(std::make_shared<FakeEncodingController>(log)),
        quality(std::make_shared<FakeQualityController>(log)),
        roomRole_(room),
        encodingRole_(encoding),
        qualityRole_(quality),
        log_(std::move(log)) {}

  const std::shared_ptr<RoomControlling>& roomController() const override { return roomRole_; }
  const std::shared_ptr<EncodingControlling>& encodingController() const override { return encodingRole_; }
  const std::shared_ptr<QualityControlling>& qualityController() const override { return qualityRole_; }
  void configureRoom(std::string_view roomID, std::optional<std::string_view> botName) override {
    // A missing bot name is written as "-": "configureRoom:room-1:bot-7" with one,
    // "configureRoom:room-1:-" without.
    log_->push_back("configureRoom:" + std::string(roomID) + ":" + std::string(botName.value_or("-")));
  }
  void publishLocalStream(bool includeAudio) override {
    log_->push_back(std::string("publish:") + (includeAudio ? "audio" : "video"));
  }
  boost::asio::awaitable<void> resetStream() override {
    log_->push_back("resetStream");
    co_return;
  }
  // Replaces the room controller, for tests that need the real one.
  void useRoom(std::shared_ptr<RoomControlling> replacement) { roomRole_ = std::move(replacement); }

  const std::shared_ptr<FakeRoomController> room;
  const std::shared_ptr<FakeEncodingController> encoding;
  const std::shared_ptr<FakeQualityController> quality;

 private:
  std::shared_ptr<RoomControlling> roomRole_;
  std::shared_ptr<EncodingControlling> encodingRole_;
  std::shared_ptr<QualityControlling> qualityRole_;
  CallLog log_;
};

// Checks in its main-executor methods that they run on the given context, and keeps the registered
// track and listener for tests to use.
class FakeRenderController final : public RenderControlling {
 public:
  FakeRenderController(CallLog log, boost::asio::io_context& main) : log_(std::move(log)), main_(main) {}

  boost::asio::awaitable<bool> isFrameInterpolationEnabled() override {
    onMain();
    co_return interpolation;
  }
  void setRemoteStream(const std::optional<RemoteStream>&) override {}
  void setRemoteMediaFrameListener(RealtimeMediaFrameDispatcher::Listener) override {}
  void registerRemoteTrack(const std::shared_ptr<RealtimeVideoTrack>& track, RealtimeSize resolvedMediaSize,
                           TrajectoryBinding::Listener interactionListener) override {
    onMain();
    log_->push_back("registerRemoteTrack:" + track->id() + ":" +
                    sizeText(resolvedMediaSize.width, resolvedMediaSize.height));
    // The track is kept alive here, and resetRemoteTrack() does not release it, so a test can
    // still inspect it after a disconnect.
    registeredTrack = track;
    // A test calls this listener to play a touch on the remote track and then reads the frames
    // that reach the interaction controller.
    listener = std::move(interactionListener);
  }
  void setInteractionEnabled(bool) override {}
  boost::asio::awaitable<void> setFrameInterpolationEnabled(bool enabled,
                                                            std::optional<RealtimeSize> videoSize) override {
    onMain();
    log_->push_back(std::string("interpolation:") + (enabled ? "on" : "off") + ":" +
                    (videoSize ? sizeText(videoSize->width, videoSize->height) : "-"));
    // The failure comes before the assignment, so a failed switch leaves the old state for
    // isFrameInterpolationEnabled() to report.
    if (interpolationFailure) throw *interpolationFailure;
    interpolation = enabled;
    co_return;
  }
  boost::asio::awaitable<void> waitUntilRemoteFrameReady() override { co_return; }
  boost::asio::awaitable<void> resetRemoteTrack(std::shared_ptr<RealtimeVideoTrack> track) override {
    onMain();
    // A null track is accepted and logged as "-", which lets a test see a reset made before any
    // track was registered.
    log_->push_back("resetRemoteTrack:" + (track ? track->id() : std::string("-")));
    if (resetFailure) throw *resetFailure;
    co_return;
  }

  bool interpolation = false;
  std::optional<QuvaError> interpolationFailure;
  std::optional<QuvaError> resetFailure;
  std::shared_ptr<RealtimeVideoTrack> registeredTrack;
  TrajectoryBinding::Listener listener;

 private:
  // True only while the context is running a handler on this thread, so a direct call from a test
  // body fails it. It is an EXPECT: the failure is recorded and the call goes on.
  void onMain() const { EXPECT_TRUE(main_.get_executor().running_in_this_thread()); }
  CallLog log_;
  boost::asio::io_context& main_;
};

// Writes nothing to the shared log; it keeps submitted frames in order of arrival.
class FakeInteractionController final : public InteractionControlling {
 public:
  boost::asio::awaitable<void> startInteraction(std::string, RealtimeVideoFormat) override { co_return; }
  boost::asio::awaitable<void> stopInteraction() override { co_return; }
  boost::asio::awaitable<void> submitInteraction(InteractionFrame frame) override {
    submitted.push_back(std::move(frame));
    co_return;
  }
  std::vector<InteractionFrame> submitted;
};

// Checks that a finished coroutine failed with exactly this QuvaError.
template <class T>
void expectError(const Outcome<T>& outcome, QuvaErrorCode code, std::string_view message) {
  // An ASSERT in a void helper returns from the helper only, so the calling test goes on after an
  // unfinished outcome.
  ASSERT_TRUE(outcome.done);
  expectQuvaError([&] { outcome.rethrow(); }, code, message);
}

inline RealtimeVideoFormat videoFormat(std::int64_t width, std::int64_t height, std::int64_t fps = 30) {
  RealtimeVideoFormat format;
  format.width = width;
  format.height = height;
  format.fps = fps;
  // Bitrates and encoder preference are fixed, so two formats made here differ only in the size
  // and frame rate given.
  format.minimumBitrate = 400;
  format.maximumBitrate = 2000;
  format.encoderPreference = RealtimeVideoEncoderPreference::maintainQuality;
  return format;
}

class ConnectionFixture : public ::testing::Test {
 protected:
  ConnectionFixture() {
    // The same executor serves as the manager's strand base and as main, so polling io_ alone
    // moves everything forward.
    QuvaRealtimeConnectionManager::Context context{io_.get_executor(), io_.get_executor()};
    manager_ = QuvaRealtimeConnectionManager::make(session_, interaction_, render_, stream_, nullptr, media_,
                                                   QuvaRealtimeErrorManager::make(io_.get_executor()), context);
  }

  void poll() { orvina::testing::runUntilIdle(io_); }
  // The returned outcome may still be pending when a gate holds the operation. Open the gate, call
  // poll() and read the same outcome again.
  template <class T>
  std::shared_ptr<Outcome<T>> start(boost::asio::awaitable<T> operation) {
    auto outcome = orvina::testing::start(io_, std::move(operation));
    poll();
    return outcome;
  }
  // For operations that finish without outside help. An unfinished one is only reported by the
  // EXPECT, after which there is no result to read, so use start() when a gate is set.
  template <class T>
  T value(boost::asio::awaitable<T> operation) {
    auto outcome = start(std::move(operation));
    EXPECT_TRUE(outcome->done);
    outcome->rethrow();
    if constexpr (!std::is_void_v<T>) return *outcome->value;
  }

  // The activity callback reads current_ whenever the manager asks, so setting it to false while a
  // gate holds the connect makes that connect stale.
  std::shared_ptr<Outcome<RealtimeMediaStream>> connect(RealtimeVideoFormat format = videoFormat(1080, 1920),
                                                        std::optional<RealtimeSize> target = std::nullopt) {
    return start(manager_->connect(RealtimeModel::q2_1, format, target, false, [this] { return current_; },
                                   [](std::string, QuvaError) -> boost::asio::awaitable<void> { co_return; }));
  }
  // Connects, throws here if that failed, and then empties the log so that the test sees only
  // later calls. The vector is cleared in place because the fakes share it; a new one in log_
  // would not receive their entries.
  void connected(RealtimeVideoFormat format = videoFormat(1080, 1920),
                 std::optional<RealtimeSize> target = std::nullopt) {
    connect(format, target)->rethrow();
    log_->clear();
  }
  // Returns a copy, so a list taken earlier does not change as more calls are logged.
  std::vector<std::string> calls() const { return *log_; }

  // Declared first and so destroyed last: the render fake keeps a reference to it, and the manager
  // holds its executor.
  boost::asio::io_context io_;
  ScopedLogCapture logs_{QuvaLoggerOption::business};
  // Must stay above the fakes, whose initializers copy it.
  CallLog log_ = std::make_shared<std::vector<std::string>>();
  bool current_ = true;
  std::shared_ptr<FakeSessionService> session_ = std::make_shared<FakeSessionService>(log_);
  std::shared_ptr<FakeStreamController> stream_ = std::make_shared<FakeStreamController>(log_);
  std::shared_ptr<FakeRenderController> render_ = std::make_shared<FakeRenderController>(log_, io_);
  std::shared_ptr<FakeInteractionController> interaction_ = std::make_shared<FakeInteractionController>();
  std::shared_ptr<MediaService> media_ = std::make_shared<MediaService>(
      RealtimeModel::q2_1,
      FrameInterpolationSupport(std::make_shared<orvina::platform::UnsupportedFrameInterpolationPlatform>()));
  std::shared_ptr<QuvaRealtimeConnectionManager> manager_;
};

}  // namespace quva::testing
