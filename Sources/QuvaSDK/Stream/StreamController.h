#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/OneShot.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Foundation/RTC/RtcManaging.h"
#include "QuvaSDK/Service/Realtime/RealtimeTiming.h"
#include "QuvaSDK/Stream/EncodingBitratePolicy.h"
#include "QuvaSDK/Stream/QualityController.h"
#include "QuvaSDK/Stream/RoomControlling.h"
#include "QuvaSDK/Stream/StreamGenerationControlling.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace quva {

// How long a generation start may take until the bot's video is confirmed.
struct StreamGenerationTiming {
  orvina::platform::Clock::Duration timeout = std::chrono::seconds(30);
};

// Everything in the RTC room after the session exists: the room and bot of the session, the local
// publication, the bot's video and audio, the remote audio volume, RTC failures, and the start of a
// generation with its two-part confirmation (the "start" event has left the queue, and the bot has
// published its video, in either order).
//
// How it works: a state mutex guards the state; a recursive operation lock serialises the
// operations that change the room's media. Neither is held across a co_await, and the state mutex
// is never held while the RTC manager, the quality controller or a listener is called. A start
// creates a waiter: its confirmation is a OneShot that exactly one of confirmation, timeout, room
// failure, listener failure, cancellation or stop settles (whoever takes the waiter out of the
// state first). Publication events, confirmation and stream clearing run on the main executor;
// other code reaches it by awaiting a spawn there, never by blocking.
//
// When the confirmed bot withdraws its video during the task, the error listener is told
// "Remote video stream is unavailable"; stops and resets clear the confirmed stream first and stay
// silent. Thread-safe. Registers itself weakly as the RTC manager's event listener: build it with
// make().
class StreamController final : public StreamGenerationControlling,
                               public RtcEventListener,
                               public std::enable_shared_from_this<StreamController> {
 public:
  using ErrorListener = std::function<void(const QuvaError&)>;
  // Main executor; may throw.
  using RemoteStreamListener = std::function<void(const std::optional<RemoteStream>&)>;
  using WaitingTask = StreamGenerationControlling::WaitingTask;

  struct Dependencies {
    std::shared_ptr<RtcManaging> rtcManager;
    std::shared_ptr<RoomControlling> roomController;
    std::shared_ptr<EncodingControlling> encodingController;
    std::shared_ptr<QualityControlling> qualityController;
    ErrorListener errorListener;
    RemoteStreamListener remoteStreamListener;
    StreamGenerationTiming generationTiming;
    std::shared_ptr<RealtimeTiming> timing;  // may be null
    orvina::platform::Executor mainExecutor;
    orvina::platform::Sleeper* sleeper = nullptr;
  };

  static std::shared_ptr<StreamController> make(Dependencies dependencies);
  ~StreamController() override;

  const std::shared_ptr<RoomControlling>& roomController() const override { return dependencies_.roomController; }
  const std::shared_ptr<EncodingControlling>& encodingController() const override {
    return dependencies_.encodingController;
  }
  const std::shared_ptr<QualityControlling>& qualityController() const override {
    return dependencies_.qualityController;
  }

  // Throw QuvaError.
  void setRemoteAudioVolume(double volume) override;
  void configureRoom(std::string_view roomID, std::optional<std::string_view> botName) override;
  void publishLocalStream(bool includeAudio) override;
  void activateRemoteAudio() override;
  // Never fails.
  boost::asio::awaitable<void> resetStream() override;

  WaitingTask beginGenerationConfirmation(std::string_view taskID);
  boost::asio::awaitable<WaitingTask> beginGeneration(std::string taskID, RealtimeVideoFormat videoFormat,
                                                      std::optional<RealtimeSize> targetSize, RealtimeContext context,
                                                      bool faceRestoration, bool paddingContain) override;
  // The id of the generation it stopped, or "". Never fails.
  boost::asio::awaitable<std::string> stopStreamGeneration(std::string taskID, std::string reason);
  // Fails only when the "stop" event cannot be sent.
  boost::asio::awaitable<void> stopGeneration(std::string taskID) override;
  bool hasGenerationTask() const override;
  bool isLocalAudioPublished() const override;
  int remoteAudioVolumePercentage() const override;

  // RtcEventListener (main executor).
  void onRemoteVideoPublished(const std::string& userID, bool published) override;
  void onRtcFailure(const QuvaError& error) override;

  // A snapshot, for tests and diagnostics.
  struct Snapshot {
    std::string roomID;
    std::string botName;
    bool localVideoPublished = false;
    bool localAudioPublished = false;
    std::set<std::string> subscribedRemoteUserIDs;
    std::set<std::string> subscribedRemoteAudioUserIDs;
    std::optional<std::string> generationTaskID;
    bool waiting = false;
    std::optional<RemoteStream> activeRemoteStream;
    int remoteAudioVolumePercentage = 100;
  };
  Snapshot snapshot() const;

 private:
  struct Waiter {
    explicit Waiter(std::string id) : taskID(std::move(id)) {}
    const std::string taskID;
    orvina::platform::OneShot<bool> channel;
    orvina::platform::Task<void> timeoutTask;
    bool confirmationPending = false;
    bool signalSent = false;
  };
  struct State {
    std::string roomID;
    std::string botName;
    bool localVideoPublished = false;
    bool localAudioPublished = false;
    std::set<std::string> subscribedRemoteUserIDs;
    std::set<std::string> subscribedRemoteAudioUserIDs;
    std::optional<std::string> generationTask;
    std::shared_ptr<Waiter> generationWaiter;
    std::optional<RemoteStream> activeRemoteStream;
  };

  explicit StreamController(Dependencies dependencies);

  static boost::asio::awaitable<void> waitForConfirmation(std::weak_ptr<StreamController> weak,
                                                          std::shared_ptr<Waiter> waiter);
  static boost::asio::awaitable<void> timeOut(std::weak_ptr<StreamController> weak, std::weak_ptr<Waiter> waiter,
                                              orvina::platform::Sleeper* sleeper,
                                              orvina::platform::Clock::Duration timeout);
  // Runs on the main executor and returns to the caller's.
  boost::asio::awaitable<void> confirmPublishedRemoteStreamOnMain(std::string taskID);
  boost::asio::awaitable<void> clearRemoteStreamOnMain();
  boost::asio::awaitable<void> failStart(WaitingTask waiting, std::string taskID);

  void confirmPublishedRemoteStream(const std::string& taskID);
  void confirmRemoteStream(const RemoteStream& stream);
  void resolveGenerationStart(const std::string& taskID);
  void rejectGenerationStart(const std::string& taskID, const QuvaError& error);
  // Takes the waiter of `taskID` out of the state, or none.
  std::shared_ptr<Waiter> takeWaiter(const std::string& taskID);
  void unsubscribeRemoteAudio(const std::string& userID);
  void clearRemoteStream();

  const Dependencies dependencies_;
  mutable std::mutex stateLock_;
  std::recursive_mutex operationLock_;
  State state_;
  int remoteAudioVolumePercentage_ = 100;
};

}  // namespace quva
