/*
 * Turns the driving clock into due sine packets: packetsUntil decides how many, and nextPacket
 * renders each and carries the phase on.
 */
#include "QuvaEmulator/BotTone.h"

#include <cmath>
#include <numbers>

namespace orvina::emulator {

std::vector<BotTone::Packet> BotTone::packetsUntil(double nowMs) {
  std::vector<Packet> packets;
  // An infinite time would keep the loop below from ending.
  if (!std::isfinite(nowMs)) return packets;
  // With 130 due next, 145 yields packets at 130 and 140; 400 is 270 ahead, so the pace restarts
  // with one packet at 400.
  if (!nextMs_ || nowMs - *nextMs_ > kMaximumGapMs || *nextMs_ - nowMs > kMaximumGapMs) nextMs_ = nowMs;
  while (*nextMs_ <= nowMs) {
    packets.push_back({*nextMs_, nextPacket()});
    *nextMs_ += kPacketMs;
  }
  return packets;
}

std::vector<std::uint8_t> BotTone::nextPacket() {
  std::vector<std::uint8_t> bytes(std::size_t(kSamplesPerPacket) * 2);
  constexpr double step = 2 * std::numbers::pi * kFrequencyHz / kSampleRate;
  // The phase wraps with the tone's whole periods in 48 000 samples (440 of them), so it stays exact.
  for (int i = 0; i < kSamplesPerPacket; ++i, sample_ = (sample_ + 1) % kSampleRate) {
    const auto value = std::int16_t(std::lround(kAmplitude * std::sin(step * double(sample_))));
    // Low byte first: -655 is 0xFD71, stored as 71 FD.
    bytes[std::size_t(i) * 2] = std::uint8_t(std::uint16_t(value) & 0xFF);
    bytes[std::size_t(i) * 2 + 1] = std::uint8_t(std::uint16_t(value) >> 8);
  }
  return bytes;
}

}  // namespace orvina::emulator
