#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvina::emulator {

// The bot's sound while it generates: a quiet, steady sine tone in 10 ms packets of 48 kHz mono
// 16-bit little-endian samples, paced on the clock of the user's frames that drive the bot (the bot
// has no timer of its own). The phase runs on across packets and tasks, so the tone never clicks.
// Not thread-safe: the bot calls it under its own lock.
class BotTone {
 public:
  static constexpr int kSampleRate = 48'000;
  static constexpr int kSamplesPerPacket = 480;
  static constexpr double kPacketMs = 10;
  static constexpr double kFrequencyHz = 440;
  static constexpr std::int16_t kAmplitude = 655;  // about -34 dBFS: there, but quiet
  // A gap in the driving clock longer than this starts the pace again instead of bursting to catch up.
  static constexpr double kMaximumGapMs = 200;

  struct Packet {
    double timestampMs;
    std::vector<std::uint8_t> samples;
  };

  // The packets due up to `nowMs`, in order, each stamped with its own start. The first call after
  // restart() and a call after a gap (or a clock that went back) start at `nowMs`.
  std::vector<Packet> packetsUntil(double nowMs);
  // The next call starts the pace at its own time.
  void restart() { nextMs_.reset(); }

 private:
  std::vector<std::uint8_t> nextPacket();

  std::optional<double> nextMs_;
  std::uint64_t sample_ = 0;
};

}  // namespace orvina::emulator
