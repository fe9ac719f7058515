#pragma once

#include "QuvaSDK/Foundation/RTC/RtcRemoteAudioSink.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <array>
#include <optional>
#include <utility>

namespace quva {

// Gives the remote audio frames of one stream back-to-back presentation times computed from their
// sample counts, so that the render clock's jitter does not reach the consumer. A frame whose render
// clock is further than `maximumClockDifference` from the continued timeline, a change of format, the
// first frame and the first after an invalid one are anchored at their render clock and flagged as
// discontinuous. A value, owned by the media frame dispatcher under its lock.
class RemoteAudioTimeline {
 public:
  explicit RemoteAudioTimeline(MediaTime maximumClockDifference = MediaTime(100, 1000))
      : maximumClockDifference_(maximumClockDifference) {}

  // The frame with its presentation time and whether it is discontinuous; none for an invalid frame
  // (render time not positive, sample rate outside 8000...192000, not 1 or 2 channels, samples per
  // channel outside 1...192000, or a byte count other than channels x samples x 2), which also
  // restarts the timeline.
  std::optional<std::pair<RealtimeAudioFrame, bool>> resolve(const RtcRemoteAudioFrame& frame);

  // Not started: the next valid frame is anchored and flagged.
  void reset();

  bool isStarted() const { return nextPTS_.has_value(); }

 private:
  MediaTime maximumClockDifference_;
  std::optional<MediaTime> nextPTS_;
  std::optional<std::array<int, 2>> format_;
};

}  // namespace quva
