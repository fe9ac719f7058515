#pragma once

#include "Platform/Media/AudioSampleBuffer.h"
#include "Platform/Media/PcmResampler.h"
#include "QuvaSDK/Foundation/Media/VideoFrame.h"
#include "QuvaSDK/Media/External/PCMFramePacketizer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quva {

// Turns an external source's PCM sample buffers into 10 ms packets of 48 kHz mono 16-bit audio on
// a sample-counted timeline: packet times are the anchor plus whole multiples of 10 ms, whatever
// the input buffer sizes. The first accepted buffer fixes the input format; a gap of more than half
// an input sample restarts the timeline, an overlap drops the buffer. Belongs to one frame sink and
// is used only under that sink's lock; no lock of its own.
class ExternalAudioFrameConverter {
 public:
  using Handler = std::function<void(const AudioFrame&)>;

  static const orvina::platform::AudioStreamFormat& outputFormat();

  ExternalAudioFrameConverter() = default;

  // Calls `handler` with each packet completed by `buffer`, in timeline order. Buffers without a
  // usable presentation time, and overlapping ones, are ignored. Throws QuvaError "MEDIA_ERROR"; a
  // throwing handler's exception passes through unchanged.
  void append(const orvina::platform::AudioSampleBuffer& buffer, const Handler& handler);

 private:
  void convert(int frameCount, const Handler& handler);
  void deliver(std::span<const std::int16_t> samples, const Handler& handler);

  std::optional<orvina::platform::AudioStreamFormat> inputFormat_;
  std::unique_ptr<orvina::platform::PcmResampler> converter_;
  std::optional<MediaTime> anchor_;
  std::optional<MediaTime> nextInputTime_;
  std::int64_t outputSampleCount_ = 0;
  PCMFramePacketizer packetizer_;
  // Reused between buffers, so that a steady stream does not allocate for them.
  std::vector<std::vector<std::uint8_t>> input_;
  std::vector<std::int16_t> output_;
};

}  // namespace quva
