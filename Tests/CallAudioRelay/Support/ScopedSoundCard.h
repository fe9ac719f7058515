#pragma once

#include "Relay/Audio/FloatRing.h"

#include <memory>
#include <string>

namespace orvina::relay::testing {

// A stand-in for a machine's sound card on the running PipeWire daemon: a speaker (an audio sink that
// keeps the last two seconds of what it plays, mixed to mono) and a microphone (an audio source that
// produces a steady 440 Hz tone at 0.3). Both are streams of this object's own connection, so the
// daemon removes them on destruction; neither is a virtual device, so the relay takes them for
// physical ones, and both are made the system defaults. Test code.
class ScopedSoundCard {
 public:
  static constexpr const char* speakerName = "test-speaker";
  static constexpr const char* microphoneName = "test-microphone";
  static constexpr double microphoneFrequency = 440;

  ScopedSoundCard();
  ~ScopedSoundCard();
  ScopedSoundCard(const ScopedSoundCard&) = delete;
  ScopedSoundCard& operator=(const ScopedSoundCard&) = delete;

  // Both nodes were created.
  bool created() const;
  // What the speaker played, at 48 kHz.
  FloatRing& speaker();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvina::relay::testing
