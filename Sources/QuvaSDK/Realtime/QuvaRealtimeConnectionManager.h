#pragma once

#include "Platform/Async/Executor.h"
#include "QuvaSDK/Media/Interaction/InteractionControlling.h"
#include "QuvaSDK/Realtime/QuvaRealtimeErrorManager.h"
#include "QuvaSDK/Realtime/RealtimeConnectionClosing.h"
#include "QuvaSDK/Render/RenderControlling.h"
#include "QuvaSDK/Service/Media/MediaService.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"
#include "QuvaSDK/Service/Realtime/RealtimeSessionService.h"
#include "QuvaSDK/Service/Realtime/RealtimeTiming.h"
#include "QuvaSDK/Stream/QualityVideoFormat.h"
#include "QuvaSDK/Stream/StreamControlling.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quva {

// Owns one realtime connection: the service session, the RTC room its join information names, the
// publication of the local stream, the session heartbeat and the remote track that the generated
// video arrives on; and, on a live connection, the quality levels of both directions and remote
// frame interpolation.
//
// How it works: connect takes its steps in a fixed order and re-checks the caller's currency after
// every wait; a failure rolls the local side back while the caller is still current and closes a
// session that never became active. Rollback and disconnect take the state out before their first
// wait, so an operation that runs meanwhile finds the manager idle. Nothing here reports to the
// error manager except a reconcile that had to fall back.
//
// Lives on its own strand over the SDK executor: every member hops there and is awaited from any
// executor; render-controller calls hop to the main executor. Made only by the realtime factory;
// holds its collaborators, none of which holds it.
class QuvaRealtimeConnectionManager final : public RealtimeConnectionClosing,
                                            public std::enable_shared_from_this<QuvaRealtimeConnectionManager> {
 public:
  // Thread-safe: true while the calling operation is still the current one.
  using IsCurrent = std::function<bool()>;
  // Thread-safe: throws the calling operation's failure once it is stale.
  using EnsureCurrent = std::function<void()>;
  using HeartbeatFailureHandler = RealtimeSessionServicing::HeartbeatFailureHandler;

  struct Context {
    orvina::platform::Executor sdkExecutor;   // the manager's strand runs here
    orvina::platform::Executor mainExecutor;  // the render controller's thread
  };

  static constexpr const char* kRemoteStreamID = "stream-remote";
  static constexpr const char* kDefaultRemoteTrackID = "video-remote";

  static std::shared_ptr<QuvaRealtimeConnectionManager> make(
      std::shared_ptr<RealtimeSessionServicing> sessionService,
      std::shared_ptr<InteractionControlling> interactionController,
      std::shared_ptr<RenderControlling> renderController, std::shared_ptr<StreamControlling> streamController,
      std::shared_ptr<RealtimeTiming> timing, std::shared_ptr<MediaServicing> mediaService,
      std::shared_ptr<QuvaRealtimeErrorManager> errorManager, Context context);

  QuvaRealtimeConnectionManager(const QuvaRealtimeConnectionManager&) = delete;
  QuvaRealtimeConnectionManager& operator=(const QuvaRealtimeConnectionManager&) = delete;

  // Connect and teardown.

  // Creates a session, joins its room, publishes the local stream, starts the heartbeat and
  // registers the remote track. Callers connect only while no connection is active. Throws
  // QuvaError; "CANCELLED" "Realtime connection was cancelled" once `isCurrent` turned false.
  boost::asio::awaitable<RealtimeMediaStream> connect(RealtimeModel model, RealtimeVideoFormat videoFormat,
                                                      std::optional<RealtimeSize> targetSize, bool includeLocalAudio,
                                                      IsCurrent isCurrent, HeartbeatFailureHandler onHeartbeatFailure);
  // Tears the whole connection down, then closes its session; returns that session's id, none when
  // no session was active. Only a failing close fails it, after the teardown.
  boost::asio::awaitable<std::optional<std::string>> disconnect() override;
  boost::asio::awaitable<std::optional<std::string>> activeSessionID() override;

  // {"stream-remote", the remote track} while connected.
  boost::asio::awaitable<std::optional<RealtimeMediaStream>> currentRemoteStream();
  // The active session's id, or "".
  boost::asio::awaitable<std::string> currentSessionID();
  boost::asio::awaitable<std::optional<RealtimeSize>> currentTargetSize();

  // Both do nothing while no session (or track) is active. Never fail.
  boost::asio::awaitable<void> updateTargetSize(RealtimeSize size, RealtimeVideoFormat videoFormat);
  boost::asio::awaitable<void> updateRemoteVideoFormat(RealtimeVideoFormat videoFormat);

  // The downlink format of `level` for `baseline`: the model's target size within the level's
  // maximum, 24 fps, no bitrate bounds. Throws QuvaError. Any thread.
  RealtimeVideoFormat resolveTargetVideoFormat(const RealtimeVideoFormat& baseline, RealtimeQualityLevel level,
                                               bool interpolation) const;

  // Quality and frame interpolation.

  // Applies `level` to the encoder (uplink) or to the generated video's size (downlink) and tells
  // the quality controller how it went. A no-op until quality is prepared. Throws whatever failed,
  // unchanged; a stale operation is neither completed nor logged.
  boost::asio::awaitable<void> applyQualityLevel(RealtimeQualityLevel level, bool downlink, std::string taskID,
                                                 EnsureCurrent ensureCurrent);
  // Switches remote frame interpolation; with a media format also agrees the matching target size
  // with the service. Throws QuvaError.
  boost::asio::awaitable<void> setFrameInterpolationEnabled(bool enabled, std::optional<RealtimeVideoFormat> mediaFormat,
                                                            std::optional<std::string> taskID,
                                                            EnsureCurrent ensureCurrent);
  // Keeps interpolation on for a new local format where it can, else switches it off and returns
  // the base size. None without a format. Throws QuvaError only when no base size exists.
  boost::asio::awaitable<std::optional<RealtimeSize>> reconcileFrameInterpolation(
      std::optional<RealtimeVideoFormat> format);
  // Marks both directions' current levels as applied, once a generation has started. Any thread.
  void completeInitialQuality();

 private:
  QuvaRealtimeConnectionManager(std::shared_ptr<RealtimeSessionServicing> sessionService,
                                std::shared_ptr<InteractionControlling> interactionController,
                                std::shared_ptr<RenderControlling> renderController,
                                std::shared_ptr<StreamControlling> streamController,
                                std::shared_ptr<RealtimeTiming> timing, std::shared_ptr<MediaServicing> mediaService,
                                std::shared_ptr<QuvaRealtimeErrorManager> errorManager, Context context);

  template <class T>
  boost::asio::awaitable<T> onStrand(boost::asio::awaitable<T> body);
  template <class T>
  boost::asio::awaitable<T> onMain(boost::asio::awaitable<T> body);

  // On the strand.
  boost::asio::awaitable<RealtimeMediaStream> connectOnStrand(RealtimeModel model, RealtimeVideoFormat videoFormat,
                                                              std::optional<RealtimeSize> targetSize,
                                                              bool includeLocalAudio, IsCurrent isCurrent,
                                                              HeartbeatFailureHandler onHeartbeatFailure);
  boost::asio::awaitable<std::optional<std::string>> disconnectOnStrand();
  boost::asio::awaitable<void> rollbackConnection();
  boost::asio::awaitable<std::shared_ptr<RealtimeVideoTrack>> registerRemoteTrack(
      const RealtimeSessionConnection& connection, RealtimeVideoFormat videoFormat);
  boost::asio::awaitable<void> resetRemoteRendering(std::shared_ptr<RealtimeVideoTrack> track);
  boost::asio::awaitable<void> closeSessionAfterFailedConnection(std::string sessionID);
  boost::asio::awaitable<void> updateTargetSizeOnStrand(RealtimeSize size, RealtimeVideoFormat videoFormat);
  boost::asio::awaitable<void> updateRemoteVideoFormatOnStrand(RealtimeVideoFormat videoFormat);

  boost::asio::awaitable<void> applyOnStrand(RealtimeQualityLevel level, bool downlink, std::string taskID,
                                             EnsureCurrent ensureCurrent);
  boost::asio::awaitable<void> applyDownlink(const QualityDirection& uplink, RealtimeQualityLevel level,
                                             const std::string& taskID, const EnsureCurrent& ensureCurrent);
  boost::asio::awaitable<void> setInterpolationOnStrand(bool enabled, std::optional<RealtimeVideoFormat> mediaFormat,
                                                        std::optional<std::string> taskID,
                                                        EnsureCurrent ensureCurrent);
  boost::asio::awaitable<std::optional<RealtimeSize>> reconcileOnStrand(RealtimeVideoFormat format);
  boost::asio::awaitable<void> sendTargetSize(std::string taskID, RealtimeSize size, EnsureCurrent ensureCurrent);
  boost::asio::awaitable<bool> queryInterpolation();
  boost::asio::awaitable<void> updateInterpolation(bool enabled, std::optional<RealtimeSize> videoSize);
  RealtimeQualityLevel currentDownlinkLevel() const;

  const std::shared_ptr<QuvaRealtimeErrorManager> errorManager_;
  const std::shared_ptr<MediaServicing> mediaService_;
  const std::shared_ptr<RealtimeSessionServicing> sessionService_;
  const std::shared_ptr<InteractionControlling> interactionController_;
  const std::shared_ptr<RenderControlling> renderController_;
  const std::shared_ptr<StreamControlling> streamController_;
  const std::shared_ptr<RealtimeTiming> timing_;  // may be null
  const orvina::platform::Strand strand_;
  const orvina::platform::Executor mainExecutor_;

  // On the strand.
  std::shared_ptr<RealtimeVideoTrack> activeRemoteTrack_;
  std::optional<RealtimeSession> activeSession_;
  std::optional<RealtimeSize> currentTargetSize_;
};

}  // namespace quva
