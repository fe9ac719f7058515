#pragma once

#include "QuvaSDK/Foundation/RTC/AgoraRtcRoomEngine.h"
#include "QuvaSDK/Foundation/RTC/RtcRemoteVideoSink.h"

#include <memory>
#include <mutex>
#include <optional>

namespace quva {

// What a room needs of the platform that created it. The platform holds its rooms weakly; a room
// holds its platform strongly. Called by a room under the platform lock, from the RTC manager's
// threads and the room's event queue.
class AgoraRtcRoomPlatform {
 public:
  virtual ~AgoraRtcRoomPlatform() = default;

  virtual AgoraRtcRoomEngine& roomEngine() = 0;
  // The platform lock: recursive; guards the engine and every room operation.
  virtual std::recursive_mutex& lock() = 0;
  // Whether the local video is the engine's own camera (true) or the external source.
  virtual bool usesCameraTrack() const = 0;
  // The custom audio track while external audio is pushed.
  virtual std::optional<int> audioTrackID() const = 0;
  // Makes `sink` the target of the platform's video frame observer (none detaches it), registering
  // the observer with the engine on the first sink; returns whether the observer is registered.
  virtual bool setRemoteVideoSink(std::shared_ptr<RtcRemoteVideoSink> sink) = 0;
  // Applies the stored encoder configuration again, if there is one. Throws QuvaError.
  virtual void reapplyVideoConfiguration() = 0;
};

}  // namespace quva
