/*
 * Converts between float samples and 16-bit wire bytes, and measures loudness.
 */
#include "Relay/Audio/Pcm.h"

#include <algorithm>
#include <cmath>

namespace orvina::relay::pcm {

std::vector<std::uint8_t> encode(std::span<const float> samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  // encodeInto() does no bounds check and relies on the two bytes per sample allocated above.
  encodeInto(samples, bytes);
  return bytes;
}

void encodeInto(std::span<const float> samples, std::span<std::uint8_t> bytes) {
  std::uint8_t* to = bytes.data();
  for (const float sample : samples) {
    const float clamped = std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
    // The int16 range is lopsided, so -1 maps to -32768 and 1 to 32767; one factor of 32768 would
    // overflow at 1.
    const double scaled = clamped < 0 ? clamped * 32768.0 : clamped * 32767.0;
    const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(scaled)));
    *to++ = static_cast<std::uint8_t>(value & 0xFF);
    *to++ = static_cast<std::uint8_t>(value >> 8);
  }
}

std::vector<float> decode(std::span<const std::uint8_t> bytes) {
  std::vector<float> samples;
  samples.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Bytes 00 80 form 0x8000, which is -32768 as a signed value and decodes to -1.0.
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
    samples.push_back(static_cast<float>(value) / 32768.0f);
  }
  return samples;
}

double rmsLevel(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (const float sample : samples) sum += static_cast<double>(sample) * static_cast<double>(sample);
  // The cap matters for samples outside [-1, 1], which are not clamped here.
  return std::min(std::sqrt(sum / static_cast<double>(samples.size())), 1.0);
}

}  // namespace orvina::relay::pcm
