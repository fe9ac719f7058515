#pragma once

#include "Platform/Media/ByteBuffer.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/FourCharCode.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvina::platform {

inline constexpr std::uint32_t kLinearPcmFormatID = fourCharCode('l', 'p', 'c', 'm');

enum class AudioSampleType { int16, int32, float32, float64 };

// Describes a stream of audio: how samples are coded and laid out. A plain value.
struct AudioStreamFormat {
  std::uint32_t formatID = kLinearPcmFormatID;  // four-character code; only 'lpcm' carries PCM here
  double sampleRate = 0;                        // frames per second
  std::uint32_t channelCount = 0;
  AudioSampleType sampleType = AudioSampleType::int16;
  bool interleaved = true;  // one buffer of frames; otherwise one buffer per channel

  std::uint32_t bytesPerSample() const noexcept;
  friend bool operator==(const AudioStreamFormat&, const AudioStreamFormat&) = default;
};

// A run of audio frames with its presentation time, as an audio source hands it over. A value that
// shares its bytes; thread-safe to copy. Nothing is checked on construction: readers check the
// format and use copyPcm(), which refuses buffers whose bytes do not hold the frames.
struct AudioSampleBuffer {
  std::optional<AudioStreamFormat> format;  // none: the buffer carries no format description
  MediaTime presentationTime;
  std::int64_t frameCount = 0;
  // One buffer when interleaved, one per channel otherwise.
  std::vector<ByteBuffer> buffers;
  bool dataReady = true;

  // The status copyPcm() returns for buffers that do not hold `frameCount` frames of `format`.
  static constexpr int kBufferTooSmallStatus = -50;

  // Copies the samples, in the buffer's own layout, into `destination` (one span per buffer, each of
  // frameCount x bytes per frame, checked in 64 bits). Returns 0, or kBufferTooSmallStatus when the
  // format is missing, the buffer count is wrong or a source or destination buffer is too short.
  int copyPcm(std::span<const std::span<std::uint8_t>> destination) const;
  // Bytes of one frame in one of the buffers, or none without a format or when it overflows.
  std::optional<std::int64_t> bytesPerBufferFrame() const;
};

}  // namespace orvina::platform
