#pragma once

#include "Relay/Audio/AudioHal.h"
#include "Relay/Audio/FloatRing.h"

#include <memory>
#include <vector>

namespace orvina::relay {

// Far-end capture: a tap on the output of the call owner's audio process objects, mixed down to mono
// into a ring of two seconds at the tap's rate. While muted, the tapped processes no longer reach the
// speakers but still reach the tap.
//
// Owned by the bridge strand (construction, setMuted, stop, destruction); the tap's IO procedure
// runs on the audio system's realtime thread and only try-locks the ring. After stop() no IO
// callback runs, the tapped processes play as before, and nothing the tap added remains.
class ProcessTap {
 public:
  // The description every tap starts from: a private, non-exclusive stereo mix-down of exactly
  // `processes`, named "Orvina LINE Call Audio", unmuted.
  static TapDescription describe(std::vector<AudioObjectId> processes);

  // Creates and starts the tap. Fails with "line_call_process_unavailable" (no processes),
  // "macos_audio_capture_tap_failed:<status>" or "macos_audio_stream_start_failed:<status>"; a failed
  // construction leaves nothing behind.
  ProcessTap(AudioHal& hal, std::vector<AudioObjectId> processes);
  ~ProcessTap();
  ProcessTap(const ProcessTap&) = delete;
  ProcessTap& operator=(const ProcessTap&) = delete;

  // Mutes (muted while tapped) or restores the tapped processes' own playback. Fails with
  // "macos_audio_capture_mute_failed:<status>"; the previous behaviour then stays.
  void setMuted(bool muted);
  // Repeated calls do nothing.
  void stop();

  const TapDescription& description() const noexcept { return description_; }
  double sampleRate() const noexcept { return sampleRate_; }
  std::shared_ptr<FloatRing> sharedRing() const noexcept { return ring_; }

 private:
  TapDescription description_;
  double sampleRate_ = 0;
  std::shared_ptr<FloatRing> ring_;
  std::unique_ptr<AudioProcessTap> tap_;
};

}  // namespace orvina::relay
