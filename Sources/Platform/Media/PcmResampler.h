#pragma once

#include "Platform/Media/AudioSampleBuffer.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace orvina::platform {

// Converts linear PCM of one input format to signed 16-bit mono at a fixed output rate, on
// libswresample. Keeps its filter state between calls, so consecutive buffers resample as one
// stream. Owned by one user; not thread-safe.
class PcmResampler {
 public:
  // None when libswresample cannot convert from `input` (for example a sample rate that is not a
  // whole number of hertz).
  static std::unique_ptr<PcmResampler> create(const AudioStreamFormat& input, int outputSampleRate);
  ~PcmResampler();
  PcmResampler(const PcmResampler&) = delete;
  PcmResampler& operator=(const PcmResampler&) = delete;

  // Feeds `frameCount` frames (one pointer per input buffer: one when interleaved, one per channel
  // otherwise; empty to only collect what is still buffered) and writes at most `output.size()` frames.
  // Returns the frames written, or a negative libav error code.
  int convert(std::span<const std::uint8_t* const> input, int frameCount, std::span<std::int16_t> output);
  // Forgets the buffered samples and the filter history: the next input starts a new stream.
  bool reset();

  static std::string describeError(int code);

 private:
  struct Context;
  explicit PcmResampler(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

}  // namespace orvina::platform
