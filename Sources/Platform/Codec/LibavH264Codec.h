#pragma once

#include "Platform/Codec/H264Codec.h"

namespace orvina::platform {

// H.264 on libavcodec: libx264 (the veryfast preset with zero-latency tuning, one thread, no
// B-frames, a key frame at least every `maximumKeyFrameInterval` frames, the average bit rate
// enforced as a one-second VBV ceiling, parameter sets in band, IDR frames on request) and
// libavcodec's h264 decoder without frame threading. Each encoder and decoder runs its work on its
// own CodecWorker thread. Thread-safe.
class LibavH264CodecProvider final : public H264CodecProvider {
 public:
  std::unique_ptr<H264Encoder> makeEncoder(const H264EncoderSettings& settings, Executor completions) override;
  std::unique_ptr<H264Decoder> makeDecoder(const EncodedH264Sample& first, Executor completions) override;
};

}  // namespace orvina::platform
