#pragma once

#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quva {

// The SDK's membership of one session's RTC room and the room events that steer a generation.
// Every operation throws QuvaError; leave() never fails; sendTracks() of a cancelled caller throws
// the cancellation error.
class RoomControlling {
 public:
  // Throws when the caller's attempt is no longer current.
  using EnsureActive = std::function<void()>;

  virtual ~RoomControlling() = default;

  virtual boost::asio::awaitable<void> join(RealtimeSessionConnection connection, EnsureActive ensureActive) = 0;
  virtual boost::asio::awaitable<void> leave() = 0;
  virtual boost::asio::awaitable<void> startGeneration(std::string taskID, RealtimeVideoFormat videoFormat,
                                                       std::optional<RealtimeSize> targetSize, RealtimeContext context,
                                                       bool faceRestoration, bool paddingContain) = 0;
  virtual boost::asio::awaitable<void> changeGenerationCondition(std::string taskID, RealtimeVideoFormat videoFormat,
                                                                 std::optional<RealtimeSize> targetSize,
                                                                 RealtimeContext context, bool faceRestoration,
                                                                 bool paddingContain) = 0;
  // Waits until the event has been sent.
  virtual boost::asio::awaitable<void> changeTargetSize(std::string taskID, RealtimeSize targetSize,
                                                        EnsureActive ensureActive) = 0;
  virtual boost::asio::awaitable<void> stopGeneration(std::string taskID) = 0;
  virtual boost::asio::awaitable<void> sendTracks(std::string taskID, std::vector<RealtimePoint> points) = 0;
};

}  // namespace quva
