#pragma once

#include "QuvaSDK/Media/External/RealtimeExternalFrameSink.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quva {

// A video (and optionally audio) source of the embedding program, fed into the SDK instead of its own
// camera. start() and stop() are called on the main thread; the source pushes into the sink from its
// own threads between them.
class RealtimeExternalVideoSource {
 public:
  virtual ~RealtimeExternalVideoSource() = default;

  // Every pushed pixel buffer has exactly this width and height.
  virtual RealtimeVideoFormat videoFormat() const = 0;
  virtual bool hasAudio() const { return false; }
  // Keeps the sink and begins pushing into it; may fail.
  virtual boost::asio::awaitable<void> start(std::shared_ptr<RealtimeExternalFrameSink> sink) = 0;
  // Stops pushing and lets go of the sink; never fails. Also ends a start() still in progress.
  virtual boost::asio::awaitable<void> stop() = 0;
};

}  // namespace quva
