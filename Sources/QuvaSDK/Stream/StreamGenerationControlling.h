#pragma once

#include "Platform/Async/Task.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"
#include "QuvaSDK/Stream/StreamControlling.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace quva {

// The generation side of the stream controller, beside what the connection needs of it: the start
// and stop of generations, the remote audio, and the two flags that gate local frames. Thread-safe;
// the asynchronous members hop to the executors they need.
class StreamGenerationControlling : public StreamControlling {
 public:
  // Succeeds when the remote generation stream is confirmed; cancelling it rejects the start.
  using WaitingTask = std::shared_ptr<orvina::platform::Task<void>>;

  // Throw QuvaError.
  virtual void setRemoteAudioVolume(double volume) = 0;
  virtual void activateRemoteAudio() = 0;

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
