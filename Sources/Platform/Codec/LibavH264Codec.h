#pragma once

#include "Platform/Codec/H264Codec.h"

namespace orvina::platform {

// How libx264 is set up: speed over compression. The streams of this codec are decoded moments
// later and never stored, so the fastest preset, tuned for zero latency, is the right trade; a
// benchmark that compares against bare libx264 opens it with these same values.
inline constexpr const char* kX264Preset = "ultrafast";
inline constexpr const char* kX264Tune = "zerolatency";

// H.264 on libavcodec: libx264 (kX264Preset with kX264Tune, one thread, no B-frames, a key frame at
// least every `maximumKeyFrameInterval` frames, the average bit rate enforced as a one-second VBV
// ceiling, parameter sets in band, IDR frames on request) and libavcodec's h264 decoder without
// frame threading, whose BGRA pictures come from a small pool per decoder. Each encoder and decoder
// runs its work on its own CodecWorker thread. Thread-safe.
class LibavH264CodecProvider final : public H264CodecProvider {
 public:
  std::unique_ptr<H264Encoder> makeEncoder(const H264EncoderSettings& settings, Executor completions) override;
  std::unique_ptr<H264Decoder> makeDecoder(const EncodedH264Sample& first, Executor completions) override;
};

}  // namespace orvina::platform
