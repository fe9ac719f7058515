#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/OneShot.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Render/QuvaRealtimeVideoView.h"
#include "QuvaSDK/Render/RemoteVideoFramePipeline.h"
#include "QuvaSDK/Render/RenderControlling.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace quva {

// Owns everything that turns the service's generated video and audio back into something the
// embedding program sees: the remote frame listeners of the RTC manager, the frame pipeline, the
// media frame dispatcher to the host's listener, the remote view, the first-frame waits and the
// remote track's trajectory binding.
//
// How it works: a rendering token names the current epoch. Remote frames enter the pipeline with the
// token of the moment their listener was installed and come back to the main thread with it; only a
// frame of the current token is shown, counted as first frame and forwarded to the host. A change of
// the remote stream or a reset of the remote video increments the token, which invalidates every
// frame in flight and cancels every first-frame wait in one step. Audio goes from the RTC audio
// thread straight to the dispatcher, tagged with the stream id of its epoch.
//
// Main thread only (the injected main executor); the pipeline runs on a strand of the background
// executor, where the dispatcher also delivers, one frame at a time. Made with make() and owned by the
// realtime manager; when it is destroyed, pending first-frame waits end with the cancelled error and
// no more frames are shown (the RTC listeners it installed stay until the RTC room goes or they are
// replaced).
class RenderController final : public RenderControlling, public std::enable_shared_from_this<RenderController> {
 public:
  using ErrorListener = std::function<void(const QuvaError&)>;

  struct Options {
    std::shared_ptr<RtcManaging> rtcManager;
    orvina::platform::Executor mainExecutor;
    // The pipeline's strand and the host's deliveries run here.
    orvina::platform::Executor backgroundExecutor;
    // Keeps the thread behind backgroundExecutor while the controller, its pipeline, the pipeline's
    // hand-offs (which the RTC engine holds) or the dispatcher lives; empty when the executor
    // outlives them all.
    orvina::platform::ExecutorLease backgroundLease;
    orvina::platform::Sleeper* sleeper = nullptr;
    bool frameInterpolationEnabled = false;
    RemoteVideoFramePipeline::SupportChecker frameInterpolationSupportChecker;
    std::chrono::nanoseconds remoteFrameReadyTimeout = std::chrono::seconds(10);
    ErrorListener errorListener;
    // Empty: no interpolation manager (none exists on this platform).
    RemoteVideoFramePipeline::ManagerFactory interpolationManagerFactory;
    std::function<bool()> deviceSupportsInterpolation;
    std::size_t maximumPendingFrames = RealtimeMediaFrameDispatcher::kDefaultMaximumPendingFrames;
    std::size_t maximumPendingBytes = RealtimeMediaFrameDispatcher::kDefaultMaximumPendingBytes;
  };

  static std::shared_ptr<RenderController> make(Options options);
  ~RenderController() override;
  RenderController(const RenderController&) = delete;
  RenderController& operator=(const RenderController&) = delete;

  boost::asio::awaitable<bool> isFrameInterpolationEnabled() override;
  void setRemoteStream(const std::optional<RemoteStream>& stream) override;
  void setRemoteMediaFrameListener(RealtimeMediaFrameDispatcher::Listener listener) override;
  void registerRemoteTrack(const std::shared_ptr<RealtimeVideoTrack>& track, RealtimeSize resolvedMediaSize,
                           TrajectoryBinding::Listener interactionListener) override;
  void setInteractionEnabled(bool enabled) override;
  boost::asio::awaitable<void> setFrameInterpolationEnabled(bool enabled, std::optional<RealtimeSize> videoSize) override;
  boost::asio::awaitable<void> waitUntilRemoteFrameReady() override;
  boost::asio::awaitable<void> resetRemoteTrack(std::shared_ptr<RealtimeVideoTrack> track) override;

  // State for the realtime orchestration's checks and the tests; main thread only.
  std::uint64_t renderingToken() const;
  std::optional<RemoteStream> remoteStream() const;
  bool hasLatestRemoteFrame() const;
  VideoContentMode remoteContentMode() const;
  std::size_t pendingFirstFrameWaits() const;
  const std::shared_ptr<RealtimeMediaFrameDispatcher>& mediaFrameDispatcher() const { return dispatcher_; }

 private:
  struct Waiter {
    std::shared_ptr<orvina::platform::OneShot<bool>> ready;
    orvina::platform::Task<void> timeout;
  };
  using WaiterKey = std::uint64_t;

  explicit RenderController(Options options);

  std::shared_ptr<RemoteVideoFramePipeline> pipeline();
  void displayRemoteFrame(const RealtimeVideoFrame& frame, std::uint64_t outputToken);
  void refreshInteractionAvailability();
  void activateRemoteFramesIfReady(bool reportsError);
  void activateRemoteAudioIfReady();
  void deactivateRemoteFrames(const RemoteStream& stream);
  void deactivateRemoteAudio(const RemoteStream& stream);
  void refreshRenderingToken();
  void attachRemoteVideo(const std::shared_ptr<RtcVideoView>& view, VideoContentMode contentMode);
  void detachRemoteVideo();
  void finishRemoteFrameReadyWaiter(WaiterKey key, std::exception_ptr error);
  void finishAllRemoteFrameReadyWaiters(std::exception_ptr error);
  std::exception_ptr resetRemoteVideo();
  static boost::asio::awaitable<void> timeOut(std::weak_ptr<RenderController> weak, orvina::platform::Sleeper& sleeper,
                                              std::chrono::nanoseconds limit, WaiterKey key);

  const std::shared_ptr<RtcManaging> rtcManager_;
  const orvina::platform::Executor mainExecutor_;
  const orvina::platform::ExecutorLease backgroundLease_;
  const orvina::platform::Executor backgroundExecutor_;
  orvina::platform::Sleeper& sleeper_;
  const ErrorListener errorListener_;
  const bool initialFrameInterpolationEnabled_;
  const RemoteVideoFramePipeline::SupportChecker frameInterpolationSupportChecker_;
  const RemoteVideoFramePipeline::ManagerFactory interpolationManagerFactory_;
  const std::function<bool()> deviceSupportsInterpolation_;
  const std::chrono::nanoseconds remoteFrameReadyTimeout_;
  const std::shared_ptr<RealtimeMediaFrameDispatcher> dispatcher_;

  std::optional<orvina::text::SharedText> remoteMediaStreamID_;
  std::optional<RemoteStream> activeRemoteAudioStream_;
  std::uint64_t renderingToken_ = 0;
  std::shared_ptr<RemoteVideoFramePipeline> remoteFramePipeline_;
  std::optional<RemoteStream> remoteStream_;
  std::optional<RemoteStream> activeRemoteFrameStream_;
  std::weak_ptr<QuvaRealtimeVideoView> remoteView_;
  VideoContentMode remoteContentMode_ = VideoContentMode::fill;
  std::optional<RealtimeVideoFrame> latestRemoteFrame_;
  std::weak_ptr<RealtimeVideoTrack> registeredRemoteTrack_;
  bool interactionEnabled_ = false;
  std::map<WaiterKey, Waiter> remoteFrameReadyWaiters_;
  WaiterKey nextWaiterKey_ = 1;
  // The latest pipeline reset of a new epoch; nobody waits for it.
  orvina::platform::Task<void> pipelineResetTask_;
};

}  // namespace quva
