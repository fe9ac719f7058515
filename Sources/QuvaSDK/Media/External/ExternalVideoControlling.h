#pragma once

#include "QuvaSDK/Media/External/RealtimeExternalVideoSource.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace quva {

// Binds one external source at a time as the local media stream. create() and stop() run on the
// main thread; currentTrack() and hasAudio() may be read from any thread.
class ExternalVideoControlling {
 public:
  virtual ~ExternalVideoControlling() = default;

  virtual std::shared_ptr<RealtimeVideoTrack> currentTrack() const = 0;
  virtual bool hasAudio() const = 0;
  // Without `videoFormat` the source's own format is sent. Fails with a QuvaError, or before anything
  // was bound with the caller's cancellation or a validation failure; leaves nothing bound then.
  virtual boost::asio::awaitable<RealtimeMediaStream> create(std::shared_ptr<RealtimeExternalVideoSource> source,
                                                             std::optional<RealtimeVideoFormat> videoFormat) = 0;
  // Never fails; nothing happens when nothing is bound.
  virtual boost::asio::awaitable<void> stop() = 0;
};

}  // namespace quva
