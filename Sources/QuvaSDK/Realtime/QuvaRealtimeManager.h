#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Realtime/QuvaRealtimeLifecycleManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeManaging.h"
#include "QuvaSDK/Realtime/RealtimeOperation.h"
#include "QuvaSDK/Service/Media/MediaService.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quva {

class MediaControlling;
class QuvaRealtimeConnectionManager;
class QuvaRealtimeErrorManager;
class QuvaRealtimeGenerationManager;
class RealtimeTiming;
class RenderControlling;
class StreamGenerationControlling;
struct QuvaRealtimeComponents;

// The realtime manager behind QuvaRealtimeManaging. It keeps no realtime state of its own apart from
// the adaptive-step flag: the state machine, the serialisation of operations and every teardown are
// the lifecycle manager's, the session and room the connection manager's, the stored generation
// parameters the generation manager's. What it adds is the order of each public operation's steps,
// their preconditions and messages, and the operation kind and failure scope each call runs under.
//
// Its own strand (over the SDK executor) holds `qualityPending_`, so at most one adaptive step is in
// flight. Destroying it releases the components and starts no teardown: call close() first. Built
// with make() (shared, since heartbeat and quality callbacks hold it weakly).
class QuvaRealtimeManager final : public QuvaRealtimeManaging,
                                  public std::enable_shared_from_this<QuvaRealtimeManager> {
 public:
  using Token = RealtimeOperationToken;

  // Where the manager runs, beyond its components.
  struct Context {
    orvina::platform::Executor sdkExecutor;  // the manager's strand runs here
    orvina::platform::Executor mainExecutor;  // listeners and render-controller calls run here
    orvina::platform::Sleeper* sleeper = nullptr;  // the camera switch's pause; never null
  };

  // How long a camera switch waits between stopping the running generation and starting the next,
  // so that the service has finished the stopped task.
  static constexpr std::chrono::milliseconds kCameraSwitchPause{500};

  static std::shared_ptr<QuvaRealtimeManager> make(RealtimeConfiguration options, QuvaRealtimeComponents components,
                                                   Context context);
  ~QuvaRealtimeManager() override;

  QuvaRealtimeManager(const QuvaRealtimeManager&) = delete;
  QuvaRealtimeManager& operator=(const QuvaRealtimeManager&) = delete;

  using QuvaRealtimeManaging::createExternalVideoStream;
  using QuvaRealtimeManaging::createLocalCameraStream;
  using QuvaRealtimeManaging::startGeneration;

  // QuvaRealtimeManaging, in its order.
  boost::asio::awaitable<std::vector<CameraDevice>> listCameraDevices() override;
  const RealtimeConfiguration& options() const override { return options_; }
  boost::asio::awaitable<RealtimeState> currentState() override;
  boost::asio::awaitable<std::optional<RealtimeVideoFormat>> currentCameraVideoFormat() override;
  boost::asio::awaitable<std::optional<RealtimeCameraPreset>> currentCameraPreset() override;
  boost::asio::awaitable<void> updateCameraFormat(RealtimeVideoFormat videoFormat) override;
  boost::asio::awaitable<void> updateCameraFormat(RealtimeCameraPreset preset) override;
  boost::asio::awaitable<std::optional<RealtimeQualityLevel>> uplinkQualityLevel() override;
  boost::asio::awaitable<std::optional<RealtimeQualityLevel>> downlinkQualityLevel() override;
  boost::asio::awaitable<void> setUplinkQualityLevel(RealtimeQualityLevel level) override;
  boost::asio::awaitable<void> setDownlinkQualityLevel(RealtimeQualityLevel level) override;
  boost::asio::awaitable<bool> isFrameInterpolationEnabled() override;
  boost::asio::awaitable<float> remoteAudioVolume() override;
  boost::asio::awaitable<void> setStateListener(StateListener listener) override;
  boost::asio::awaitable<void> setLaunchTimingListener(LaunchTimingListener listener) override;
  boost::asio::awaitable<void> setRemoteMediaFrameListener(RemoteMediaFrameListener listener) override;
  boost::asio::awaitable<void> setUplinkVideoStatisticsListener(UplinkVideoStatisticsListener listener) override;
  boost::asio::awaitable<void> setDownlinkVideoStatisticsListener(DownlinkVideoStatisticsListener listener) override;
  boost::asio::awaitable<void> setNetworkQualityListener(NetworkQualityListener listener) override;
  boost::asio::awaitable<void> setPerformanceAlarmListener(PerformanceAlarmListener listener) override;
  boost::asio::awaitable<void> setRemoteAudioVolume(float volume) override;
  boost::asio::awaitable<void> setFrameInterpolationEnabled(bool enabled) override;
  boost::asio::awaitable<RealtimeMediaStream> createLocalCameraStream(RealtimeVideoFormat videoFormat,
                                                                      std::optional<std::string> deviceID, bool mirror,
                                                                      bool useMicrophone) override;
  boost::asio::awaitable<void> stopLocalCameraStream() override;
  boost::asio::awaitable<RealtimeMediaStream> createExternalVideoStream(
      std::shared_ptr<RealtimeExternalVideoSource> source, std::optional<RealtimeVideoFormat> videoFormat) override;
  boost::asio::awaitable<void> stopExternalVideoStream() override;
  boost::asio::awaitable<RealtimeMediaStream> switchCamera(std::string deviceID) override;
  boost::asio::awaitable<RealtimeMediaStream> connect(RealtimeMediaStream localStream) override;
  boost::asio::awaitable<void> disconnect() override;
  boost::asio::awaitable<void> disconnect(RealtimeReason reason) override;
  boost::asio::awaitable<void> close() override;
  boost::asio::awaitable<void> startGeneration(std::optional<RealtimeContext> context, bool faceRestoration) override;
  boost::asio::awaitable<RealtimeMediaStream> startGeneration(RealtimeMediaStream localStream,
                                                              std::optional<RealtimeContext> context,
                                                              bool faceRestoration) override;

 private:
  using Prepare = std::function<boost::asio::awaitable<RealtimeMediaStream>(Token)>;
  using ResolveFormat = std::function<RealtimeVideoFormat(const RealtimeVideoFormat&)>;

  QuvaRealtimeManager(RealtimeConfiguration options, QuvaRealtimeComponents components, Context context);

  // Operation bodies. Static, with the manager as a parameter, so that a body's state lives in its
  // own frame and keeps the manager alive until it ends.
  static boost::asio::awaitable<void> runFrameInterpolation(std::shared_ptr<QuvaRealtimeManager> self, bool enabled,
                                                            Token token);
  static boost::asio::awaitable<RealtimeMediaStream> runConnect(std::shared_ptr<QuvaRealtimeManager> self,
                                                                RealtimeMediaStream localStream, Token token);
  static boost::asio::awaitable<void> heartbeatFailed(std::weak_ptr<QuvaRealtimeManager> weak, std::string sessionID,
                                                      QuvaError error);
  static boost::asio::awaitable<void> runStartGeneration(std::shared_ptr<QuvaRealtimeManager> self,
                                                         std::optional<RealtimeContext> context, bool faceRestoration,
                                                         Token token);
  static boost::asio::awaitable<RealtimeMediaStream> runStartGenerationFrom(std::shared_ptr<QuvaRealtimeManager> self,
                                                                            RealtimeMediaStream localStream,
                                                                            std::optional<RealtimeContext> context,
                                                                            bool faceRestoration, Token token);
  static boost::asio::awaitable<RealtimeMediaStream> runSwitchCamera(std::shared_ptr<QuvaRealtimeManager> self,
                                                                     std::string deviceID, Token token);

  // Shared reads (QuvaRealtimeManager.cpp).
  // The id of the connection manager's active session, "" when none.
  boost::asio::awaitable<std::string> activeSessionID();
  // Runs `body` on the main executor and returns there to the caller's.
  boost::asio::awaitable<void> onMain(std::function<void()> body);
  // The video format in a stream's track metadata; none without a track.
  static std::optional<RealtimeVideoFormat> trackFormat(const RealtimeMediaStream& stream);

  // Connect, disconnect and heartbeat failure (QuvaRealtimeManagerConnection.cpp).
  boost::asio::awaitable<RealtimeMediaStream> performConnect(RealtimeMediaStream localStream, Token token,
                                                             bool completesOperation);
  boost::asio::awaitable<void> handleHeartbeatFailure(std::string sessionID, QuvaError error);

  // Generation start and camera switch (QuvaRealtimeManagerGeneration.cpp).
  boost::asio::awaitable<void> performStartGeneration(std::optional<RealtimeContext> context, bool faceRestoration,
                                                      Token token, TerminationScope failureScope);
  boost::asio::awaitable<void> changeCondition(std::string taskID, RealtimeVideoFormat currentFormat,
                                               RealtimeVideoFormat generationFormat, bool paddingContain,
                                               std::optional<RealtimeContext> context, bool faceRestoration,
                                               Token token);
  boost::asio::awaitable<void> startNewGeneration(std::string sessionID, RealtimeVideoFormat currentFormat,
                                                  RealtimeVideoFormat generationFormat, bool paddingContain,
                                                  std::optional<RealtimeContext> context, bool faceRestoration,
                                                  Token token, TerminationScope failureScope);
  // Clears the launch timing and starts a new measurement.
  void beginTimingMeasurement();
  // Refuses a camera switch while transitioning or while a generation start is pending; none when
  // the switch may go on.
  std::optional<QuvaError> cameraSwitchRefusal(RealtimeConnectionState state) const;

  // Quality levels and adaptation (QuvaRealtimeManagerQuality.cpp).
  boost::asio::awaitable<std::optional<RealtimeQualityLevel>> qualityLevel(bool downlink);
  boost::asio::awaitable<void> setQualityLevel(RealtimeQualityLevel level, bool downlink);
  // One adaptive step on the manager's strand; never fails.
  boost::asio::awaitable<void> adaptQuality(RealtimeNetworkQuality sample, double sampledAt, std::string taskID);
  // At the end of every successful generation start: the adaptive listener for `taskID`, or none
  // when adaptive quality is off.
  void installAdaptiveListener(std::string taskID);
  // Both directions' good and poor counts and last sample time back to none; levels kept.
  void resetSampleCounters();
  // Called by the quality controller's listener on the main executor: starts the step of one sample
  // as a task on the strand, owned by `adaptiveSteps_`.
  void startAdaptiveStep(RealtimeNetworkQuality sample, double sampledAt, std::string taskID);
  // The body that the lifecycle manager runs for one admitted adaptive step.
  boost::asio::awaitable<void> adaptiveOperation(RealtimeNetworkQuality sample, double sampledAt, std::string taskID,
                                                 Token token);

  // Local media streams (QuvaRealtimeManagerMedia.cpp).
  boost::asio::awaitable<RealtimeMediaStream> createLocalMediaStream(RealtimeMediaSource source, Prepare prepare);
  boost::asio::awaitable<void> updateCameraFormat(ResolveFormat resolve);
  // INVALID_CONFIGURATION `message` while a session exists or while connecting or disconnecting.
  boost::asio::awaitable<void> ensureLocalMediaCanChange(std::string_view message);
  // The end of both stop bodies: renew the failure revisions, then `ready` or `idle`.
  boost::asio::awaitable<void> completeLocalMediaStop(Token token);
  // The camera controller's preview-ready call (main executor): hands its check to the lifecycle
  // manager in a task owned by `previewReadyTask_`.
  void reportPreviewReady(std::function<bool()> isStillCurrent);

  const RealtimeConfiguration options_;
  const std::shared_ptr<QuvaRealtimeLifecycleManager> lifecycleManager_;
  const std::shared_ptr<QuvaRealtimeConnectionManager> connectionManager_;
  const std::shared_ptr<QuvaRealtimeGenerationManager> generationManager_;
  const std::shared_ptr<QuvaRealtimeErrorManager> errorManager_;
  const std::shared_ptr<MediaControlling> mediaController_;
  const std::shared_ptr<RenderControlling> renderController_;
  const std::shared_ptr<StreamGenerationControlling> streamController_;
  const std::shared_ptr<MediaServicing> mediaService_;
  const std::shared_ptr<RealtimeTiming> timing_;
  // True while one adaptive quality step is under way; on strand_ only.
  bool qualityPending_ = false;

  const Context context_;
  orvina::platform::Strand strand_;

  // Adaptive steps, one task per sample; on strand_ only. Finished ones are dropped at the next sample.
  std::list<orvina::platform::Task<void>> adaptiveSteps_;
  // The report of the latest camera preview readiness; on the main executor only.
  orvina::platform::Task<void> previewReadyTask_;
};

}  // namespace quva
