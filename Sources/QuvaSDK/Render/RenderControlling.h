#pragma once

#include "QuvaSDK/Foundation/RTC/RtcManaging.h"
#include "QuvaSDK/Render/RealtimeMediaFrameDispatcher.h"
#include "QuvaSDK/Render/TrajectoryBinding.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace quva {

// What the realtime orchestration calls on the render controller. Every operation runs on the main
// thread; the asynchronous ones are awaited there. Failures are QuvaError.
class RenderControlling {
 public:
  virtual ~RenderControlling() = default;

  // The pipeline's interpolation switch.
  virtual boost::asio::awaitable<bool> isFrameInterpolationEnabled() = 0;
  // The service's generated stream appeared, changed or went away (none).
  virtual void setRemoteStream(const std::optional<RemoteStream>& stream) = 0;
  // The embedding program's listener of remote video and audio; an empty callable removes it.
  virtual void setRemoteMediaFrameListener(RealtimeMediaFrameDispatcher::Listener listener) = 0;
  virtual void registerRemoteTrack(const std::shared_ptr<RealtimeVideoTrack>& track, RealtimeSize resolvedMediaSize,
                                   TrajectoryBinding::Listener interactionListener) = 0;
  virtual void setInteractionEnabled(bool enabled) = 0;
  virtual boost::asio::awaitable<void> setFrameInterpolationEnabled(bool enabled, std::optional<RealtimeSize> videoSize) = 0;
  // Returns once a frame of the current remote stream was shown.
  virtual boost::asio::awaitable<void> waitUntilRemoteFrameReady() = 0;
  virtual boost::asio::awaitable<void> resetRemoteTrack(std::shared_ptr<RealtimeVideoTrack> track) = 0;
};

}  // namespace quva
