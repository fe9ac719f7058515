/*
 * Lays valid audio frames end to end by sample count, consulting the render clock only to anchor
 * the line and to check how far it has wandered.
 */
#include "QuvaSDK/Render/RemoteAudioTimeline.h"

namespace quva {
namespace {

bool isValid(const RtcRemoteAudioFrame& frame) {
  if (frame.renderTimeMs <= 0) return false;
  if (frame.sampleRate < 8000 || frame.sampleRate > 192000) return false;
  if (frame.channels != 1 && frame.channels != 2) return false;
  if (frame.samplesPerChannel < 1 || frame.samplesPerChannel > 192000) return false;
  // The ranges above keep this product far inside 64 bits.
  return frame.data.size() == std::size_t(frame.channels) * std::size_t(frame.samplesPerChannel) * 2;
}

MediaTime magnitude(MediaTime time) { return time < MediaTime::zero() ? MediaTime::zero() - time : time; }

}  // namespace

std::optional<std::pair<RealtimeAudioFrame, bool>> RemoteAudioTimeline::resolve(const RtcRemoteAudioFrame& frame) {
  if (!isValid(frame)) {
    reset();
    return std::nullopt;
  }
  const MediaTime clock(frame.renderTimeMs, 1000);
  const std::array<int, 2> format{frame.sampleRate, frame.channels};
  MediaTime start = clock;
  bool discontinuous = true;
  if (nextPTS_ && format_ == format) {
    const auto difference = clock - *nextPTS_;
    if (difference.isValid() && magnitude(difference) <= maximumClockDifference_) {
      start = *nextPTS_;
      discontinuous = false;
    }
  }
  // 480 samples at 48000 Hz starting at 1.000 s put the next start at 1.010 s. With the default
  // limit, a clock of 1.013 s then yields 1.010 s, while a clock of 1.200 s is 190 ms away and
  // becomes the new anchor.
  nextPTS_ = start + MediaTime(frame.samplesPerChannel, frame.sampleRate);
  format_ = format;
  return std::pair{RealtimeAudioFrame{frame.data, frame.sampleRate, frame.channels, frame.samplesPerChannel, start},
                   discontinuous};
}

void RemoteAudioTimeline::reset() {
  nextPTS_.reset();
  format_.reset();
}

}  // namespace quva
