/*
 * Builds one object graph from the bottom up: error and RTC managers, then render, stream and
 * media controllers, then the managers over them, and last the lifecycle manager that assemble()
 * puts on top. The order matters because a listener needs its target to exist. Local frames run
 * from the camera or external controller through a gate to the RTC manager; remote streams run
 * from the stream controller to the render controller. Failures run from a component to the error
 * manager and on to the lifecycle manager's terminate(). Listeners whose weakly held target is
 * gone quietly do nothing.
 */
#include "QuvaSDK/Realtime/QuvaRealtimeFactory.h"

#include "QuvaSDK/Foundation/Media/AgoraCameraCaptureManager.h"
#include "QuvaSDK/Foundation/Media/FrameInterpolationManager.h"
#include "QuvaSDK/Foundation/Media/FrameInterpolationSupport.h"
#include "QuvaSDK/Foundation/Permissions/PermissionManager.h"
#include "QuvaSDK/Foundation/RTC/RtcManager.h"
#include "QuvaSDK/Media/Camera/CameraController.h"
#include "QuvaSDK/Media/External/ExternalVideoController.h"
#include "QuvaSDK/Media/MediaController.h"
#include "QuvaSDK/Realtime/QuvaRealtimeCleanup.h"
#include "QuvaSDK/Render/RenderController.h"
#include "QuvaSDK/Service/Realtime/RealtimeSessionService.h"
#include "QuvaSDK/Stream/RoomController.h"
#include "QuvaSDK/Stream/RoomHeartbeat.h"
#include "QuvaSDK/Stream/StreamController.h"

namespace quva {

namespace asio = boost::asio;

namespace {

// A component's error listener: the failure goes to the error manager with its teardown scope.
std::function<void(const QuvaError&)> forwardingTo(const std::shared_ptr<QuvaRealtimeErrorManager>& errorManager,
                                                   TerminationScope scope) {
  // The scope is fixed when the listener is made, so a component reports just the error and its
  // wiring decides how much is torn down. After the manager is gone the failure is dropped without
  // a log record.
  return [weak = std::weak_ptr<QuvaRealtimeErrorManager>(errorManager), scope](const QuvaError& error) {
    if (const auto manager = weak.lock()) manager->forward(error, scope);
  };
}

// The interaction controller's sender: one batch of points as the generation's track signal.
asio::awaitable<void> sendTracks(std::weak_ptr<StreamGenerationControlling> weak, std::string taskID,
                                 std::vector<RealtimePoint> points) {
  // The strong pointer stays in the coroutine's frame until the send ends, so the stream
  // controller can't go away in the middle of it; a batch that comes after the controller's end is
  // dropped.
  const auto stream = weak.lock();
  if (!stream) co_return;
  co_await stream->roomController()->sendTracks(std::move(taskID), std::move(points));
}

// The error manager's handler: a failure that is still current becomes a termination.
asio::awaitable<void> terminateWeakly(std::weak_ptr<QuvaRealtimeLifecycleManager> weak, QuvaError error,
                                      TerminationScope target, QuvaRealtimeErrorManager::IsCurrent isCurrent) {
  const auto manager = weak.lock();
  if (!manager) co_return;
  co_await manager->terminate(std::move(error), target, std::move(isCurrent));
}

// Pushes a local frame to the RTC engine while `isLive` holds for the stream controller, else drops
// it. The flag is one read under the stream controller's lock, cheap enough for every frame.
template <class Frame>
std::function<void(const Frame&)> gate(std::weak_ptr<StreamGenerationControlling> stream,
                                       std::weak_ptr<RtcManaging> rtcManager,
                                       bool (StreamGenerationControlling::*isLive)() const,
                                       void (RtcManaging::*push)(const Frame&)) {
  // Both targets are looked up for each frame, so a gate may outlive them. The live test comes
  // first: while it is false, the RTC manager is not even looked up.
  return [stream = std::move(stream), rtcManager = std::move(rtcManager), isLive, push](const Frame& frame) {
    const auto controller = stream.lock();
    if (!controller || !((*controller).*isLive)()) return;
    const auto rtc = rtcManager.lock();
    if (!rtc) return;
    try {
      ((*rtc).*push)(frame);
    } catch (...) {
      throw QuvaError::from(std::current_exception());
    }
  };
}

}  // namespace

QuvaRealtimeFactory::Platform QuvaRealtimeFactory::Platform::live(
    std::shared_ptr<orvina::platform::FrameInterpolationPlatform> frameInterpolation) {
  return Platform{RtcEngineManager::shared(), &availableCameraDevices, std::move(frameInterpolation),
                  PermissionAuthorizationClient::live()};
}

std::function<bool(RealtimeSize)> QuvaRealtimeFactory::frameInterpolationSupportChecker(
    std::shared_ptr<orvina::platform::FrameInterpolationPlatform> platform) {
  return [support = FrameInterpolationSupport(std::move(platform))](RealtimeSize size) {
    return MediaService::supportsFrameInterpolationSize(size) && support.supportsInterpolation(size.width, size.height);
  };
}

RemoteVideoFramePipeline::ManagerFactory QuvaRealtimeFactory::interpolationManagerFactory(
    orvina::platform::Executor executor, std::shared_ptr<orvina::platform::FrameInterpolationPlatform> platform) {
  return [executor = std::move(executor), platform = std::move(platform)](
             const RealtimeVideoFrame& frame) -> std::shared_ptr<FrameInterpolationManaging> {
    // Asked anew for each manager, not once when the factory is made, and ahead of make(), so that
    // no manager is built on a platform that can't interpolate.
    if (!platform->isSupported()) return nullptr;
    return FrameInterpolationManager::make(executor, frame, platform);
  };
}

std::function<void(const VideoFrame&)> QuvaRealtimeFactory::localVideoFrameGate(
    std::weak_ptr<StreamGenerationControlling> stream, std::weak_ptr<RtcManaging> rtcManager) {
  return gate<VideoFrame>(std::move(stream), std::move(rtcManager), &StreamGenerationControlling::hasGenerationTask,
                          &RtcManaging::pushExternalVideoFrame);
}

std::function<void(const AudioFrame&)> QuvaRealtimeFactory::localAudioFrameGate(
    std::weak_ptr<StreamGenerationControlling> stream, std::weak_ptr<RtcManaging> rtcManager) {
  // Uses a different flag than video: with a generation running but local audio unpublished, a
  // video frame passes and the audio frame beside it is dropped.
  return gate<AudioFrame>(std::move(stream), std::move(rtcManager), &StreamGenerationControlling::isLocalAudioPublished,
                          &RtcManaging::pushExternalAudioFrame);
}

QuvaRealtimeComponents QuvaRealtimeFactory::make(const RealtimeConfiguration& options,
                                                 std::shared_ptr<ApiServicing> apiService, const QuvaRuntime& runtime,
                                                 Platform platform) {
  // Components below get the sleeper by address or reference, without ownership, so the runtime
  // must hold one and it has to outlive them. The clock is dereferenced further down, so it may
  // not be null either.
  auto& sleeper = *runtime.sleeper;
  // Comes before the components because the error listeners made below need it. Until assemble()
  // sets its handler, a failure forwarded to it is only logged.
  const auto errorManager = QuvaRealtimeErrorManager::make(runtime.sdkExecutor);
  const auto rtcManager = RtcManager::make(platform.engineManager, kJoinTimeout,
                                           RtcManager::Context{runtime.mainExecutor, runtime.sdkExecutor, &sleeper});
  const auto mediaService =
      std::make_shared<MediaService>(options.model, FrameInterpolationSupport(platform.frameInterpolation));
  // One timing object serves the room and stream controllers, the connection manager and the
  // generation manager. With a copy each, the generation manager's finishFirstFrame() would not
  // meet what the others recorded for the task.
  const auto timing =
      std::make_shared<RealtimeTiming>(runtime.mainExecutor, RealtimeTiming::uptimeNanoseconds(*runtime.clock));

  RenderController::Options render;
  render.rtcManager = rtcManager;
  render.mainExecutor = runtime.mainExecutor;
  // A runtime without an executor for remote media has this work done on the SDK's executor. The
  // thread is handed over as a lease only along with its executor, since the fallback does not
  // depend on it.
  render.backgroundExecutor = runtime.remoteMediaExecutor ? runtime.remoteMediaExecutor : runtime.sdkExecutor;
  if (runtime.remoteMediaExecutor) render.backgroundLease = runtime.remoteMediaThread;
  render.sleeper = &sleeper;
  render.frameInterpolationEnabled = options.isFrameInterpolationEnabled;
  render.frameInterpolationSupportChecker = frameInterpolationSupportChecker(platform.frameInterpolation);
  render.interpolationManagerFactory = interpolationManagerFactory(runtime.sdkExecutor, platform.frameInterpolation);
  render.deviceSupportsInterpolation = [interpolation = platform.frameInterpolation] {
    return interpolation->isSupported();
  };
  render.remoteFrameReadyTimeout = kRemoteFrameReadyTimeout;
  // Render and stream failures are reported with `connection`, camera and external video failures
  // with `all`. The error manager judges the first two by the connection revision and the others
  // by the media revision, so a teardown of the connection alone makes a pending render failure
  // stale but not a pending camera failure.
  render.errorListener = forwardingTo(errorManager, TerminationScope::connection);
  // With frames of 1 MiB the byte bound of 33,554,432 is used up at 32 frames, long before 256.
  // The frame bound is the tighter one just for frames averaging under 128 KiB (33,554,432 / 256 =
  // 131,072).
  render.maximumPendingFrames = kMaximumPendingRemoteFrames;
  render.maximumPendingBytes = kMaximumPendingRemoteBytes;
  const auto renderController = RenderController::make(std::move(render));

  StreamController::Dependencies stream;
  stream.rtcManager = rtcManager;
  stream.roomController = RoomController::make(rtcManager, runtime.sdkExecutor, timing, sleeper,
                                               RoomHeartbeatSleeper::live(sleeper));
  stream.encodingController = std::make_shared<EncodingController>(rtcManager);
  stream.qualityController =
      QualityController::make(rtcManager, runtime.qualityHistory, runtime.mainExecutor, *runtime.clock);
  stream.errorListener = forwardingTo(errorManager, TerminationScope::connection);
  // This listener is why the render controller is made before the stream controller. An empty
  // optional is passed on as well, so the render side also hears when there is no remote stream.
  stream.remoteStreamListener = [weak = std::weak_ptr<RenderController>(renderController)](
                                    const std::optional<RemoteStream>& remote) {
    if (const auto controller = weak.lock()) controller->setRemoteStream(remote);
  };
  stream.generationTiming = StreamGenerationTiming{kGenerationStartTimeout};
  stream.timing = timing;
  stream.mainExecutor = runtime.mainExecutor;
  stream.sleeper = &sleeper;
  const std::shared_ptr<StreamController> streamController = StreamController::make(std::move(stream));

  // Camera and external video push through the same video gate, while the audio gate goes to
  // external video alone.
  const auto videoGate = localVideoFrameGate(streamController, rtcManager);
  const auto audioGate = localAudioFrameGate(streamController, rtcManager);
  const auto mediaErrors = forwardingTo(errorManager, TerminationScope::all);
  const auto captureManager = std::make_shared<AgoraCameraCaptureManager>(
      rtcManager, platform.listCameraDevices, kCameraStartupTimeout, runtime.sdkExecutor, sleeper);
  const auto cameraController =
      CameraController::create(rtcManager, std::make_shared<PermissionManager>(platform.permissions), mediaService,
                               captureManager, videoGate, mediaErrors, runtime.mainExecutor);
  const auto externalController = std::make_shared<ExternalVideoController>(rtcManager, mediaService,
                                                                            runtime.mainExecutor, videoGate, audioGate,
                                                                            mediaErrors);
  // Calls a free coroutine instead of being one: a lambda coroutine would read `weak` through the
  // lambda object, which may be gone when it resumes, while sendTracks() has its own copies in its
  // frame.
  InteractionController::Listener interactionListener =
      [weak = std::weak_ptr<StreamGenerationControlling>(streamController)](std::string taskID,
                                                                           std::vector<RealtimePoint> points) {
        return sendTracks(weak, std::move(taskID), std::move(points));
      };
  const std::shared_ptr<MediaControlling> mediaController =
      MediaController::make(rtcManager, cameraController, externalController, std::move(interactionListener),
                            MediaController::Context{runtime.sdkExecutor, runtime.mainExecutor, &sleeper});

  const auto sessionService = std::make_shared<RealtimeSessionService>(apiService, runtime.sdkExecutor,
                                                                       RealtimeHeartbeatSleeper::every(sleeper));
  const auto connectionManager = QuvaRealtimeConnectionManager::make(
      sessionService, mediaController, renderController, streamController, timing, mediaService, errorManager,
      QuvaRealtimeConnectionManager::Context{runtime.sdkExecutor, runtime.mainExecutor});

  QuvaRealtimeGenerationManager::Dependencies generation;
  generation.interactionController = mediaController;
  generation.streamController = streamController;
  generation.renderController = renderController;
  generation.timing = timing;
  generation.sdkExecutor = runtime.sdkExecutor;
  generation.mainExecutor = runtime.mainExecutor;
  const auto generationManager = QuvaRealtimeGenerationManager::make(std::move(generation));

  return assemble(connectionManager, generationManager, errorManager, mediaController, renderController,
                  streamController, mediaService, timing, runtime);
}

QuvaRealtimeComponents QuvaRealtimeFactory::assemble(std::shared_ptr<QuvaRealtimeConnectionManager> connectionManager,
                                                     std::shared_ptr<QuvaRealtimeGenerationManager> generationManager,
                                                     std::shared_ptr<QuvaRealtimeErrorManager> errorManager,
                                                     std::shared_ptr<MediaControlling> mediaController,
                                                     std::shared_ptr<RenderControlling> renderController,
                                                     std::shared_ptr<StreamGenerationControlling> streamController,
                                                     std::shared_ptr<MediaServicing> mediaService,
                                                     std::shared_ptr<RealtimeTiming> timing,
                                                     const QuvaRuntime& runtime) {
  // Strong captures, unlike the listeners: whoever holds the cleanup keeps these three alive, so a
  // termination can still reach them after the record is dropped. They are copied here and moved
  // into the record only at the end; moving them earlier would leave null pointers in the closure.
  QuvaRealtimeLifecycleManager::Cleanup cleanup = [mediaController, connectionManager, generationManager](
                                                      TerminationScope scope, std::string taskID) {
    return cleanupRealtime(scope, std::move(taskID), mediaController, connectionManager, generationManager);
  };
  QuvaRealtimeLifecycleManager::StopLocalCapture stopLocalCapture = [weak = std::weak_ptr<MediaControlling>(
                                                                         mediaController)]() -> asio::awaitable<void> {
    // The lifecycle manager outlives no component it needs: a gone controller has nothing to stop.
    if (const auto controller = weak.lock()) co_await controller->stopLocalCapture();
  };
  const auto lifecycleManager =
      QuvaRealtimeLifecycleManager::make(errorManager, std::move(cleanup), std::move(stopLocalCapture),
                                         QuvaRealtimeLifecycleManager::Context{runtime.sdkExecutor, runtime.mainExecutor});
  // Set last, as it needs the lifecycle manager. That manager is given the error manager, so a
  // strong pointer here could let the two keep each other alive. terminateWeakly() gets a copy of
  // the weak pointer and makes it strong only when the delivery runs.
  errorManager->setFailureHandler([weak = std::weak_ptr<QuvaRealtimeLifecycleManager>(lifecycleManager)](
                                      QuvaError error, TerminationScope target,
                                      QuvaRealtimeErrorManager::IsCurrent isCurrent) {
    return terminateWeakly(weak, std::move(error), target, std::move(isCurrent));
  });
  return QuvaRealtimeComponents{lifecycleManager, std::move(connectionManager), std::move(generationManager),
                                std::move(errorManager), std::move(mediaController), std::move(renderController),
                                std::move(streamController), std::move(mediaService), std::move(timing)};
}

}  // namespace quva
