#pragma once

// The H.264 codec double: records every encode and decode and completes them only when the test
// says so, posting each completion to the executor it was made with, as the real codec does.

#include "Platform/Codec/H264Codec.h"

#include <cstddef>
#include <deque>
#include <mutex>

namespace orvina::testing {

// Any thread for the provider calls (a flag read under its lock); the recorded work is for the
// test's own thread.
class FakeH264Codec final : public platform::H264CodecProvider {
 public:
  struct PendingEncode {
    platform::PixelBuffer frame;
    std::int64_t presentationMicroseconds = 0;
    bool forceKeyFrame = false;
    platform::H264Encoder::Completion done;
    platform::Executor executor;
  };
  struct PendingDecode {
    platform::EncodedH264Sample sample;
    platform::H264Decoder::Completion done;
    platform::Executor executor;
  };

  std::unique_ptr<platform::H264Encoder> makeEncoder(const platform::H264EncoderSettings& settings,
                                                     platform::Executor completions) override;
  std::unique_ptr<platform::H264Decoder> makeDecoder(const platform::EncodedH264Sample& first,
                                                     platform::Executor completions) override;

  void failEncoderCreation(bool fail);

  // Completes the oldest encode with a sample of `bytes` bytes; false when none waits.
  bool completeEncode(std::size_t bytes = 1000);
  // Completes the oldest decode with a small BGRA picture of the sample's time; false when none waits.
  bool completeDecode();

  std::deque<PendingEncode> encodes;
  std::deque<PendingDecode> decodes;
  int encodersMade = 0;
  int decodersMade = 0;

 private:
  std::mutex lock_;
  bool failEncoderCreation_ = false;
};

}  // namespace orvina::testing
