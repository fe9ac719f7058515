#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvina::relay::pcm {

// The wire's audio format: signed 16-bit little-endian mono samples. Stateless; any thread.

// Non-finite samples become 0, others are clamped to [-1, 1] and scaled by 32768 below zero and
// 32767 above, rounded to nearest with ties away from zero.
std::vector<std::uint8_t> encode(std::span<const float> samples);
// The same into `bytes`, which holds at least two bytes per sample.
void encodeInto(std::span<const float> samples, std::span<std::uint8_t> bytes);

// Each little-endian pair becomes value / 32768; a trailing odd byte is ignored.
std::vector<float> decode(std::span<const std::uint8_t> bytes);

// The root mean square of the samples, summed in double precision and capped at 1; 0 for none.
double rmsLevel(std::span<const float> samples);

}  // namespace orvina::relay::pcm
