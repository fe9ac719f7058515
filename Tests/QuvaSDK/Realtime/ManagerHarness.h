#pragma once

// One realtime manager over its real lifecycle, error, connection and generation managers and the
// real cleanup, with recording fakes at the component boundary: the media, stream (with its room
// and encoder) and render controllers and the session service. The quality controller is the real
// one behind a thin recorder of the adaptive listeners it is given. Every strand, the main executor
// and the bodies run on one hand-polled io_context; time is a manual clock.

#include "Platform/Async/ManualClock.h"
#include "Platform/Async/OneShot.h"
#include "Platform/Storage/KeyValueStore.h"
#include "QuvaSDK/Realtime/QuvaRealtimeCleanup.h"
#include "QuvaSDK/Realtime/QuvaRealtimeConnectionManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeComponents.h"
#include "QuvaSDK/Realtime/QuvaRealtimeGenerationManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeManager.h"
#include "QuvaSDK/Service/Realtime/RealtimeTiming.h"
#include "QuvaSDK/Stream/QualityController.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeRtcManager.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/RecordingMediaController.h"
#include "Support/RecordingRenderController.h"
#include "Support/RecordingStreamController.h"
#include "Support/ScopedLogCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quva::testing {

using orvina::testing::Outcome;

inline std::string sizeName(const RealtimeVideoFormat& format) {
  return std::to_string(format.width) + "x" + std::to_string(format.height);
}

// A session whose join information is complete, as the service answers it.
class ScriptedSessionService final : public RealtimeSessionServicing {
 public:
  explicit ScriptedSessionService(CallLog calls) : calls_(std::move(calls)) {}

  boost::asio::awaitable<RealtimeSession> createSession(RealtimeModel) override {
    const std::string id = "session-" + std::to_string(++created_);
    calls_->push_back("session.create:" + id);
    if (createGate) co_await createGate->wait();
    co_return RealtimeSession{id, "user-1", "ACTIVE", RealtimeSessionConnection{"room-1", "user-1", "token-1", "bot-7"},
                              std::nullopt};
  }
  void startHeartbeat(std::string sessionID, HeartbeatFailureHandler onFailure) override {
    calls_->push_back("session.startHeartbeat:" + sessionID);
    heartbeatFailures[sessionID] = std::move(onFailure);
  }
  void stopHeartbeat() override { calls_->push_back("session.stopHeartbeat"); }
  boost::asio::awaitable<void> closeSession(std::string sessionID) override {
    calls_->push_back("session.close:" + sessionID);
    co_return;
  }

  // Holds every creation until it is set, when present.
  std::shared_ptr<orvina::platform::OneShot<bool>> createGate;
  // The failure handler each session's heartbeat was started with, by session id.
  std::map<std::string, HeartbeatFailureHandler> heartbeatFailures;

 private:
  CallLog calls_;
  int created_ = 0;
};

// The encoder as the stream controller holds it: records each format, fails while told to.
class RecordingEncodingController final : public EncodingControlling {
 public:
  void configure(const RealtimeVideoFormat& format) override {
    if (failure) throw *failure;
    formats.push_back(format);
  }
  std::vector<RealtimeVideoFormat> formats;
  std::optional<QuvaError> failure;
};

// The real quality controller; remembers every adaptive listener it was given.
class ListenerRecordingQuality final : public QualityControlling {
 public:
  explicit ListenerRecordingQuality(std::shared_ptr<QualityController> real) : real_(std::move(real)) {}

  QualityConfiguration prepareQuality(const RealtimeVideoFormat& baseline, const std::string& model,
                                      std::int64_t minimumInputPixels, bool isAdaptiveQualityEnabled) override {
    return real_->prepareQuality(baseline, model, minimumInputPixels, isAdaptiveQualityEnabled);
  }
  QualityChange proposeQuality(const RealtimeNetworkQuality& quality, double sampledAt) override {
    ++proposals;
    return real_->proposeQuality(quality, sampledAt);
  }
  void completeQuality(bool downlink, RealtimeQualityLevel level, bool success) override {
    real_->completeQuality(downlink, level, success);
  }
  void resetQuality() override { real_->resetQuality(); }
  QualityDirections qualityDirections() override { return real_->qualityDirections(); }
  void setUplinkVideoStatisticsEnabled(bool enabled) override { real_->setUplinkVideoStatisticsEnabled(enabled); }
  void setDownlinkVideoStatisticsUser(std::optional<std::string> userID) override {
    real_->setDownlinkVideoStatisticsUser(std::move(userID));
  }
  void setNetworkQualityListener(NetworkQualityListener listener) override {
    real_->setNetworkQualityListener(std::move(listener));
  }
  void setPerformanceAlarmListener(PerformanceAlarmListener listener) override {
    real_->setPerformanceAlarmListener(std::move(listener));
  }
  void setUplinkStatisticsListener(UplinkStatisticsListener listener) override {
    real_->setUplinkStatisticsListener(std::move(listener));
  }
  void setDownlinkStatisticsListener(DownlinkStatisticsListener listener) override {
    real_->setDownlinkStatisticsListener(std::move(listener));
  }
  void setAdaptiveListener(AdaptiveListener listener) override {
    adaptiveListeners.push_back(listener);
    real_->setAdaptiveListener(std::move(listener));
  }
  void resetSampleCounters() override { real_->resetSampleCounters(); }

  std::vector<AdaptiveListener> adaptiveListeners;
  int proposals = 0;

 private:
  std::shared_ptr<QualityController> real_;
};

class ManagerHarness {
 public:
  explicit ManagerHarness(RealtimeConfiguration options = {RealtimeModel::q2_1, false, true}) {
    const orvina::platform::Executor executor = io.get_executor();
    stream->useQualityController(quality);
    stream->useEncodingController(encoding);
    connection = QuvaRealtimeConnectionManager::make(session, media, render, stream, timing, mediaService, errors,
                                                     {executor, executor});
    int nextTask = 0;
    generation = QuvaRealtimeGenerationManager::make(
        {media, stream, render, timing, [nextTask]() mutable { return "task-" + std::to_string(++nextTask); },
         executor, executor});
    lifecycle = QuvaRealtimeLifecycleManager::make(
        errors,
        [media = media, connection = connection, generation = generation](TerminationScope scope, std::string taskID) {
          return cleanupRealtime(scope, std::move(taskID), media, connection, generation);
        },
        [media = media]() { return media->stopLocalCapture(); }, {executor, executor});
    errors->setFailureHandler([weak = std::weak_ptr<QuvaRealtimeLifecycleManager>(lifecycle)](
                                  QuvaError error, TerminationScope target,
                                  QuvaRealtimeErrorManager::IsCurrent isCurrent) -> boost::asio::awaitable<void> {
      if (const auto held = weak.lock()) co_await held->terminate(std::move(error), target, std::move(isCurrent));
    });
    manager = QuvaRealtimeManager::make(options,
                                        QuvaRealtimeComponents{lifecycle, connection, generation, errors, media, render,
                                                               stream, mediaService, timing},
                                        {executor, executor, &clock});
    await(manager->setStateListener([this](const RealtimeState& state) { states.push_back(state); }));
    states.clear();
  }

  void poll() { orvina::testing::runUntilIdle(io); }

  template <class T>
  std::shared_ptr<Outcome<T>> start(boost::asio::awaitable<T> operation) {
    return orvina::testing::start(io, std::move(operation));
  }

  // Runs `operation` to its end; fails the test when it does not end while the loop is idle.
  template <class T>
  std::shared_ptr<Outcome<T>> await(boost::asio::awaitable<T> operation) {
    auto outcome = start(std::move(operation));
    poll();
    EXPECT_TRUE(outcome->done);
    return outcome;
  }

  RealtimeState current() { return *await(manager->currentState())->value; }

  // A local stream as the media controller makes it: a track with the format and, for a camera,
  // the device.
  static RealtimeMediaStream localStream(RealtimeVideoFormat format, std::optional<CameraDevice> device) {
    return {"stream-local", std::make_shared<RealtimeVideoTrack>(device ? "video-camera" : "video-external", format,
                                                                 std::nullopt, std::move(device))};
  }
  static RealtimeVideoFormat format(std::int64_t width, std::int64_t height, std::int64_t fps = 30) {
    return {width, height, fps, 800, 4000, RealtimeVideoEncoderPreference::maintainFramerate};
  }
  static CameraDevice camera() { return {"camera-1", "Front Camera", true, CameraPosition::front}; }

  // An external stream of `format`, created through the manager.
  RealtimeMediaStream createExternal(RealtimeVideoFormat localFormat) {
    media->nextStream = localStream(localFormat, std::nullopt);
    const auto created = await(manager->createExternalVideoStream(nullptr, std::nullopt));
    EXPECT_FALSE(created->error) << localizedDescription(created->error);
    return *created->value;
  }

  // An external stream, connected, generating with "task-1" (or the next task id).
  void reachGenerating(RealtimeVideoFormat localFormat = format(1920, 1080)) {
    const auto stream = createExternal(localFormat);
    const auto started = await(manager->startGeneration(stream, RealtimeContext{"prompt", std::nullopt}));
    ASSERT_FALSE(started->error) << localizedDescription(started->error);
    ASSERT_EQ(current().connectionState, RealtimeConnectionState::generating);
    // Past the settle window that the initial levels opened, so that samples count.
    clock.advance(std::chrono::seconds(10));
    states.clear();
    calls->clear();
  }

  // One network sample as the RTC layer reports it, on the main executor, one second after the last.
  void sample(RtcQualityLevel uplink, RtcQualityLevel downlink) {
    clock.advance(std::chrono::seconds(1));
    realQuality->onNetworkQuality(uplink, downlink);
  }

  ScopedLogCapture logs{QuvaLoggerOption::all, QuvaEnvironment::global};
  boost::asio::io_context io;
  orvina::platform::ManualClock clock;
  CallLog calls = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<FakeRtcManager> rtc = std::make_shared<FakeRtcManager>(io.get_executor(), clock, clock);
  std::shared_ptr<QualityController> realQuality = QualityController::make(
      rtc, std::make_shared<orvina::platform::InMemoryKeyValueStore>(), io.get_executor(), clock);
  std::shared_ptr<ListenerRecordingQuality> quality = std::make_shared<ListenerRecordingQuality>(realQuality);
  std::shared_ptr<RecordingEncodingController> encoding = std::make_shared<RecordingEncodingController>();
  std::shared_ptr<RecordingMediaController> media = std::make_shared<RecordingMediaController>(calls);
  std::shared_ptr<RecordingRenderController> render = std::make_shared<RecordingRenderController>(calls);
  std::shared_ptr<RecordingStreamController> stream =
      std::make_shared<RecordingStreamController>(calls, io.get_executor());
  std::shared_ptr<ScriptedSessionService> session = std::make_shared<ScriptedSessionService>(calls);
  std::shared_ptr<RealtimeTiming> timing = std::make_shared<RealtimeTiming>(io.get_executor());
  std::shared_ptr<MediaService> mediaService = std::make_shared<MediaService>(RealtimeModel::q2_1);
  std::shared_ptr<QuvaRealtimeErrorManager> errors = QuvaRealtimeErrorManager::make(io.get_executor());
  std::shared_ptr<QuvaRealtimeConnectionManager> connection;
  std::shared_ptr<QuvaRealtimeGenerationManager> generation;
  std::shared_ptr<QuvaRealtimeLifecycleManager> lifecycle;
  std::shared_ptr<QuvaRealtimeManager> manager;
  std::vector<RealtimeState> states;
};

// The QuvaError an outcome ended with; a test failure for any other ending.
template <class T>
QuvaError failureOf(const Outcome<T>& outcome) {
  EXPECT_TRUE(outcome.done);
  return quvaErrorOf(outcome.error);
}

}  // namespace quva::testing
