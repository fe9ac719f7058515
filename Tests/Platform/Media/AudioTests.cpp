/*
 * Checks the size rules for copying PCM out of an AudioSampleBuffer, and that a PcmResampler fed
 * in small blocks yields the right amount of output overall.
 */
#include "Platform/Media/AudioSampleBuffer.h"
#include "Platform/Media/PcmResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace orvina::platform {
namespace {

TEST(AudioSampleBufferTest, CopyRefusesBytesShorterThanTheFrames) {
  AudioSampleBuffer buffer;
  buffer.format = AudioStreamFormat{kLinearPcmFormatID, 48000, 2, AudioSampleType::int16, true};
  buffer.frameCount = 10;
  // Ten frames of two 16-bit channels need 10 * 2 * 2 = 40 bytes, so 39 bytes are one too few and
  // 40 just fit.
  buffer.buffers = {ByteBuffer(std::vector<std::uint8_t>(39, 1))};
  std::vector<std::uint8_t> destination(40);
  const std::span<std::uint8_t> spans[] = {destination};
  EXPECT_EQ(buffer.copyPcm(spans), AudioSampleBuffer::kBufferTooSmallStatus);
  buffer.buffers = {ByteBuffer(std::vector<std::uint8_t>(40, 1))};
  EXPECT_EQ(buffer.copyPcm(spans), 0);
  // 2^62 frames of 4 bytes make 2^64, which wraps to 0 in 64 bits, so an unchecked product would
  // seem to fit.
  buffer.frameCount = std::int64_t(1) << 62;  // bytes would overflow 64 bits
  EXPECT_EQ(buffer.copyPcm(spans), AudioSampleBuffer::kBufferTooSmallStatus);
}

TEST(PcmResamplerTest, ResamplesStereoFloatToMono48kAcrossCalls) {
  const AudioStreamFormat input{kLinearPcmFormatID, 44100, 2, AudioSampleType::float32, true};
  auto resampler = PcmResampler::create(input, 48000);
  ASSERT_TRUE(resampler);
  // 441 frames are 10 ms at 44100 Hz, so the 100 calls feed one second and each yields about 480
  // samples, well within the output's 2000.
  std::vector<float> samples(441 * 2);
  std::vector<std::int16_t> output(2000);
  long total = 0;
  for (int call = 0; call < 100; ++call) {
    for (int i = 0; i < 441; ++i) {
      // The phase counts frames from the first call on, so the sine runs on without a jump between
      // blocks.
      const float value = 0.5f * std::sin(2 * 3.14159265f * 440 * float(call * 441 + i) / 44100);
      samples[2 * i] = samples[2 * i + 1] = value;
    }
    const std::uint8_t* planes[] = {reinterpret_cast<const std::uint8_t*>(samples.data())};
    const int produced = resampler->convert(planes, 441, output);
    ASSERT_GE(produced, 0);
    total += produced;
  }
  // One second in, one second out, less the filter's delay.
  EXPECT_NEAR(total, 48000, 100);
  // A sample rate that is not a whole number is refused when the resampler is created.
  EXPECT_FALSE(PcmResampler::create({kLinearPcmFormatID, 44100.5, 1, AudioSampleType::int16, true}, 48000));
}

}  // namespace
}  // namespace orvina::platform
