#pragma once

#include "QuvaSDK/Service/Realtime/InteractionFrame.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace quva {

// Turns trajectories drawn over the generated video into batches of media coordinates for the
// service. Every member runs on the implementation's own executor; none fails.
class InteractionControlling {
 public:
  virtual ~InteractionControlling() = default;

  // Drops whatever was pending and makes `taskID` with the media size of `videoFormat` the running
  // interaction.
  virtual boost::asio::awaitable<void> startInteraction(std::string taskID, RealtimeVideoFormat videoFormat) = 0;
  // Ends the running interaction; a send in flight is cancelled and nothing more is sent.
  virtual boost::asio::awaitable<void> stopInteraction() = 0;
  // Ignored without a running interaction or without points that map onto the media.
  virtual boost::asio::awaitable<void> submitInteraction(InteractionFrame frame) = 0;
};

}  // namespace quva
