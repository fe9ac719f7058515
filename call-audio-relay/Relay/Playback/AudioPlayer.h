#pragma once

#include "Relay/Audio/AudioHal.h"
#include "Relay/Audio/DeviceStream.h"
#include "Relay/Audio/SampleResampler.h"

#include <cstdint>
#include <optional>
#include <span>

namespace orvina::relay {

// Plays host audio on one output device through a running output stream whose two-second ring is
// the play-out buffer. A play that finds the buffer empty first inserts 320 ms of silence (a
// rebuffer), so playback starts with a cushion against the host's jitter. While it has nothing to
// play the stream is paused, so that an idle player costs the realtime thread nothing; a play
// resumes it.
//
// Owned by the bridge strand (or the main thread in the probe); the device's realtime thread only
// renders from the ring. Destroying the player stops its stream.
class AudioPlayer {
 public:
  static constexpr int prebufferMilliseconds = 320;

  // Opens and starts an output stream on the device; fails with that stream's failure.
  AudioPlayer(AudioHal& hal, AudioObjectId device);

  // Queues 16-bit little-endian mono PCM at `sampleRate`. Fails with "line_playback_audio_invalid"
  // (then nothing changes) unless 8000 <= rate <= 192000 and the byte count is even and at most two
  // seconds' worth. A new rate discards what was still buffered.
  void play(std::span<const std::uint8_t> pcm16, double sampleRate);
  // Empties the buffer and the resampler's pending samples; the source rate stays.
  void flush();
  // Pauses the stream once the buffer was found empty twice in a row (what was played last has left
  // the stream by then). Called regularly by the owner.
  void pauseWhenDrained();

  int bufferedMilliseconds() const;
  int rebufferCount() const noexcept { return rebufferCount_; }
  AudioObjectId deviceId() const noexcept { return stream_.deviceId(); }

 private:
  DeviceStream stream_;
  std::optional<SampleResampler> resampler_;
  double sourceRate_ = 0;
  int rebufferCount_ = 0;
  bool active_ = true;
  int emptyChecks_ = 0;
};

}  // namespace orvina::relay
