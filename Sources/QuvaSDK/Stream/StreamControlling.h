#pragma once

#include "QuvaSDK/Stream/EncodingBitratePolicy.h"
#include "QuvaSDK/Stream/QualityController.h"
#include "QuvaSDK/Stream/RoomControlling.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace quva {

// What the realtime connection needs of the stream controller: the room of the session, the local
// publication and the controllers of the room, the encoder and quality. Thread-safe.
class StreamControlling {
 public:
  virtual ~StreamControlling() = default;

  virtual const std::shared_ptr<RoomControlling>& roomController() const = 0;
  virtual const std::shared_ptr<EncodingControlling>& encodingController() const = 0;
  virtual const std::shared_ptr<QualityControlling>& qualityController() const = 0;

  // Throw QuvaError.
  virtual void configureRoom(std::string_view roomID, std::optional<std::string_view> botName) = 0;
  virtual void publishLocalStream(bool includeAudio) = 0;
  // Never fails.
  virtual boost::asio::awaitable<void> resetStream() = 0;
};

}  // namespace quva
