#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orvina::platform {

// One encoded H.264 access unit in Annex B form; key frames carry their parameter sets in band.
struct EncodedH264Sample {
  std::vector<std::uint8_t> bytes;
  std::int64_t presentationMicroseconds = 0;
  bool keyFrame = false;
};

// One decoded picture, always NV12 in the stream's own range (video range for what H264Encoder
// makes): the format encoders and the uplink take, so a decoded frame goes on without a conversion.
struct DecodedH264Frame {
  PixelBuffer frame;
  std::int64_t presentationMicroseconds = 0;
};

struct H264EncoderSettings {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t averageBitRate = 8'000'000;
  std::int32_t framesPerSecond = 30;
  std::int32_t maximumKeyFrameInterval = 30;
};

// A real-time H.264 encoder without frame reordering. Its work runs off the caller's thread and
// every completion is posted to the executor it was made with, never run inline. Destroying it
// discards the frames not yet started and waits for the one being encoded; completions already
// posted still arrive, so their receiver tells stale ones apart.
class H264Encoder {
 public:
  // The encoded frame, or none when the codec failed on it.
  using Completion = std::function<void(std::optional<EncodedH264Sample>)>;

  virtual ~H264Encoder() = default;
  // Queues `frame` (BGRA or video-range NV12 of the encoder's size). False when refused at once
  // (another size or format, too much work queued); `done` is then never called.
  virtual bool encode(PixelBuffer frame, std::int64_t presentationMicroseconds, bool forceKeyFrame,
                      Completion done) = 0;
};

// An H.264 decoder that never holds pictures back: every access unit it is given completes with
// its picture or with a failure. Completions are posted as for H264Encoder; destruction likewise.
class H264Decoder {
 public:
  using Completion = std::function<void(std::optional<DecodedH264Frame>)>;

  virtual ~H264Decoder() = default;
  virtual bool decode(EncodedH264Sample sample, Completion done) = 0;
};

// Makes encoders and decoders. Thread-safe. Both throw (PlatformError) when the codec cannot be set up.
class H264CodecProvider {
 public:
  virtual ~H264CodecProvider() = default;
  virtual std::unique_ptr<H264Encoder> makeEncoder(const H264EncoderSettings& settings, Executor completions) = 0;
  // `first` is the first access unit the decoder will get.
  virtual std::unique_ptr<H264Decoder> makeDecoder(const EncodedH264Sample& first, Executor completions) = 0;
};

}  // namespace orvina::platform
