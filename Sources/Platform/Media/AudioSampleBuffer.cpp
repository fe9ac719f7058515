/*
 * Sizes and copies PCM audio by the sample type, channel count and layout of the buffer's format.
 * copyPcm() checks every source and destination before its first memcpy, so a refused call leaves
 * the destination untouched.
 */
#include "Platform/Media/AudioSampleBuffer.h"

#include "Platform/Media/CheckedMath.h"

#include <cstring>

namespace orvina::platform {

std::uint32_t AudioStreamFormat::bytesPerSample() const noexcept {
  switch (sampleType) {
    case AudioSampleType::int16:
      return 2;
    case AudioSampleType::int32:
    case AudioSampleType::float32:
      return 4;
    case AudioSampleType::float64:
      return 8;
  }
  return 0;
}

// Stereo int16 gives 4 bytes interleaved (2 x 2), but 2 when each channel has its own buffer.
std::optional<std::int64_t> AudioSampleBuffer::bytesPerBufferFrame() const {
  if (!format) return std::nullopt;
  return format->interleaved ? checkedMultiply(format->bytesPerSample(), format->channelCount)
                             : std::optional<std::int64_t>(format->bytesPerSample());
}

int AudioSampleBuffer::copyPcm(std::span<const std::span<std::uint8_t>> destination) const {
  const auto frameBytes = bytesPerBufferFrame();
  if (!frameBytes || frameCount < 0) return kBufferTooSmallStatus;
  const std::size_t expectedBuffers = format->interleaved ? 1 : format->channelCount;
  if (buffers.size() != expectedBuffers || destination.size() != expectedBuffers) return kBufferTooSmallStatus;
  // Bytes per buffer, not for the whole run: 480 stereo int16 frames need 1920 interleaved, or 960
  // in each of two buffers.
  const auto total = checkedMultiply(*frameBytes, frameCount);
  if (!total) return kBufferTooSmallStatus;
  for (std::size_t i = 0; i < expectedBuffers; ++i) {
    if (std::uint64_t(*total) > buffers[i].size() || std::uint64_t(*total) > destination[i].size()) {
      return kBufferTooSmallStatus;
    }
  }
  for (std::size_t i = 0; i < expectedBuffers; ++i) {
    // An empty buffer may have null data, which memcpy must not get even for zero bytes.
    if (*total > 0) std::memcpy(destination[i].data(), buffers[i].data(), std::size_t(*total));
  }
  return 0;
}

}  // namespace orvina::platform
