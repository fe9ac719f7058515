#pragma once

#include "Platform/Async/Task.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"
#include "QuvaSDK/Stream/EncodingBitratePolicy.h"
#include "QuvaSDK/Stream/QualityController.h"
#include "QuvaSDK/Stream/RoomControlling.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quva {

// What the realtime orchestration calls on the stream controller: the room of the session, the
// local publication, the remote audio and the start and stop of generations. Thread-safe; the
// asynchronous members hop to the executors they need.
class StreamControlling {
 public:
  // Succeeds when the remote generation stream is confirmed; cancelling it rejects the start.
  using WaitingTask = std::shared_ptr<orvina::platform::Task<void>>;

  virtual ~StreamControlling() = default;

  virtual const std::shared_ptr<RoomControlling>& roomController() const = 0;
  virtual const std::shared_ptr<EncodingControlling>& encodingController() const = 0;
  virtual const std::shared_ptr<QualityControlling>& qualityController() const = 0;

  // Throw QuvaError.
  virtual void setRemoteAudioVolume(double volume) = 0;
  virtual void configureRoom(std::string_view roomID, std::optional<std::string_view> botName) = 0;
  virtual void publishLocalStream(bool includeAudio) = 0;
  virtual void activateRemoteAudio() = 0;
  // Never fails.
  virtual boost::asio::awaitable<void> resetStream() = 0;

  // Sends the start of generation `taskID`; the returned task ends when the service confirmed it.
  virtual boost::asio::awaitable<WaitingTask> beginGeneration(std::string taskID, RealtimeVideoFormat videoFormat,
                                                              std::optional<RealtimeSize> targetSize,
                                                              RealtimeContext context, bool faceRestoration,
                                                              bool paddingContain) = 0;
  // Ends generation `taskID` (the empty id: whichever it holds); fails only when the "stop" event
  // cannot be sent.
  virtual boost::asio::awaitable<void> stopGeneration(std::string taskID) = 0;

  // Whether a generation has been started and not yet stopped or reset. Cheap: one flag read under
  // the state lock, so capture threads may ask per frame.
  virtual bool hasGenerationTask() const = 0;
  // Whether the local audio is published. Cheap, as above.
  virtual bool isLocalAudioPublished() const = 0;
  // The remote audio volume as the rounded percentage last stored (100 at the start).
  virtual int remoteAudioVolumePercentage() const = 0;
};

}  // namespace quva
