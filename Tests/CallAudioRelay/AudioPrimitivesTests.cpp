/*
 * Tests the pieces that carry samples between audio devices and 16-bit PCM: the sample ring, the
 * signal that wakes its reader, the resampler, the PCM codec and the device stream. Device buffers
 * enter a FloatRing mixed to mono and leave it copied to each channel; a DeviceStream ties such a
 * ring to one device. The ring tests call capture and render directly, while the DeviceStream
 * tests reach them through a fake HAL, where tick() plays one IO cycle. The signal test polls its
 * io_context by hand, so wake-ups can be counted between cycles.
 */
#include "Relay/Audio/AudioReadySignal.h"
#include "Relay/Audio/DeviceStream.h"
#include "Relay/Audio/FloatRing.h"
#include "Relay/Audio/Pcm.h"
#include "Relay/Audio/SampleResampler.h"
#include "Relay/Output/BridgeFailure.h"
#include "RelayPlatform/Fake/FakeAudioHal.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace orvina::relay {
namespace {

// Capacity 3 and four samples: the oldest one is dropped to make room. The drain returns oldest
// first and leaves the ring empty.
TEST(FloatRingTest, FullRingKeepsTheNewestSamples) {
  FloatRing ring(3);
  const float samples[] = {1, 2, 3, 4};
  ring.append(samples);
  EXPECT_EQ(ring.drain(), (std::vector<float>{2, 3, 4}));
  EXPECT_EQ(ring.count(), 0u);
}

// Each frame becomes the mean of its channels: (1 - 1) / 2 = 0 and (0.5 + 0.5) / 2 = 0.5. The same
// buffer then serves as the output, so the render overwrites the input with each mono sample
// written twice.
TEST(FloatRingTest, StereoCaptureIsMixedToMonoAndRenderedToEveryChannel) {
  FloatRing ring(8);
  float interleaved[] = {1.0f, -1.0f, 0.5f, 0.5f};
  AudioBuffer buffer{2, sizeof interleaved, interleaved};
  ring.capture(AudioBufferList(&buffer, 1));
  ring.render(AudioBufferList(&buffer, 1));
  EXPECT_EQ(std::vector<float>(interleaved, interleaved + 4), (std::vector<float>{0, 0, 0.5f, 0.5f}));
}

// The two usable buffers give (1.0 + 0.0) / 2 = 0.5 and (0.2 + 0.4) / 2 = 0.3. The buffer without
// data and the one with zero channels must not count in the divisor, and the 7.0 has no partner
// frame, so it is left out.
TEST(FloatRingTest, SeparateMonoBuffersAreAveragedAndBuffersWithoutDataIgnored) {
  FloatRing ring(8);
  float left[] = {1.0f, 0.2f, 7.0f};  // one frame longer than `right`: only common frames count
  float right[] = {0.0f, 0.4f};
  AudioBuffer buffers[] = {{1, sizeof left, left}, {1, sizeof right, right}, {2, 64, nullptr}, {0, 8, left}};
  ring.capture(buffers);
  const auto drained = ring.drain();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_FLOAT_EQ(drained[0], 0.5f);
  EXPECT_FLOAT_EQ(drained[1], 0.3f);
}

// The output starts filled with 9 so that any frame the render skipped would show. One buffered
// sample fills the first of three stereo frames, and the other two must be written as zeros.
TEST(FloatRingTest, RenderPlaysSilenceAfterTheBufferedSamples) {
  FloatRing ring(8);
  const float samples[] = {0.25f};
  ring.append(samples);
  float out[] = {9, 9, 9, 9, 9, 9};
  AudioBuffer buffer{2, sizeof out, out};
  ring.render(AudioBufferList(&buffer, 1));
  EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{0.25f, 0.25f, 0, 0, 0, 0}));
}

// The far end's ring and the near end's signalling one reader, as the tap and the microphone do: the
// far end wakes the reader once it holds a whole chunk, the near end only when found ready in a
// second cycle before the reader ran, and cycles that come before the reader ran wake it once.
TEST(AudioReadySignalTest, TheLeadingRingWakesTheReaderAndTheOtherOnlyWhenLeftWaiting) {
  // Declared first and polled by hand, so the reader coroutine makes progress only where the test
  // lets it.
  boost::asio::io_context io;
  auto signal = std::make_shared<AudioReadySignal>(io.get_executor());
  FloatRing near(64);
  FloatRing far(64);
  near.signalWhenReady(signal, false, 4);
  far.signalWhenReady(signal, true, 4);
  int wakes = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          // One count per completed wait, so `wakes` measures wake-ups and not IO cycles.
          co_await signal->wait();
          signal->take();
          ++wakes;
        }
      },
      boost::asio::detached);
  struct Step {
    FloatRing* ring;
    std::size_t frames;
    int cycles;  // before the reader runs
    int wakes;   // after it ran
  };
  // The reader leaves the rings undrained, so their levels add up over the steps: the near end
  // holds 4, then 5, then 6 samples, the far end 3, then 4, then 7. The order of the rows
  // therefore matters, as each expected count builds on the rows before it.
  const Step steps[] = {
      {&near, 4, 1, 0},  // the near end's chunk waits for the far end
      {&far, 3, 1, 0},   // the far end short of a chunk
      {&far, 1, 1, 1},   // the far end's chunk
      {&far, 1, 3, 2},   // three cycles before the reader runs: one wake-up
      {&near, 1, 1, 2},  // the near end ready again, waiting
      {&near, 1, 1, 3},  // and still ready a cycle later: on its own
  };
  for (const auto& step : steps) {
    std::vector<float> samples(step.frames, 0.5f);
    AudioBuffer buffer{1, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()};
    for (int cycle = 0; cycle < step.cycles; ++cycle) step.ring->capture(AudioBufferList(&buffer, 1));
    // A context that has run out of work counts as stopped, and poll() would return at once
    // without the restart. The first poll also starts the reader.
    io.restart();
    io.poll();
    // The pointer difference is the index of the step, printed when it fails.
    EXPECT_EQ(wakes, step.wakes) << &step - steps;
  }
  // After a drain the new threshold counts.
  far.drain();
  // With the threshold now 2, one sample after the drain is too few and the second one wakes the
  // reader. The near end still holds 6 samples, but it gets no cycle here and so cannot signal.
  far.setReadyThreshold(2);
  float one = 0.5f;
  AudioBuffer buffer{1, sizeof one, &one};
  far.capture(AudioBufferList(&buffer, 1));
  io.restart();
  io.poll();
  EXPECT_EQ(wakes, 3);
  far.capture(AudioBufferList(&buffer, 1));
  io.restart();
  io.poll();
  EXPECT_EQ(wakes, 4);
}

// A step of 44100 / 16000 = 2.75625 source samples does not divide a piece of 127, so the read
// position ends between samples at most joins. It has to carry over from call to call, or the
// pieces would differ in count and value from the single call. The last piece has just 31 samples.
TEST(SampleResamplerTest, PiecewiseProcessingMatchesOneCall) {
  std::vector<float> input(44100);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(0.02 * static_cast<double>(i)));
  SampleResampler whole(44100, 16000);
  SampleResampler pieces(44100, 16000);
  EXPECT_DOUBLE_EQ(whole.step(), 2.75625);
  const auto expected = whole.process(input);
  std::vector<float> actual;
  for (std::size_t start = 0; start < input.size(); start += 127) {
    const auto out = pieces.process(std::span<const float>(input).subspan(start, std::min<std::size_t>(127, input.size() - start)));
    actual.insert(actual.end(), out.begin(), out.end());
  }
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], 0.001) << i;
}

// Interpolating needs the sample after the read position, so 960 samples at equal rates give 959,
// and one more sample releases the missing one. From 16 to 48 kHz the positions are 0, 1/3 and
// 2/3; position 1 waits for the next call.
TEST(SampleResamplerTest, HoldsTheLastSourceSampleBackUntilTheNextCall) {
  SampleResampler same(48000, 48000);
  std::vector<float> input(960, 0.5f);
  EXPECT_EQ(same.process(input).size(), 959u);
  EXPECT_EQ(same.process(std::vector<float>{0.5f}).size(), 1u);
  SampleResampler up(16000, 48000);
  const auto out = up.process(std::vector<float>{0.0f, 1.0f});
  EXPECT_EQ(out, (std::vector<float>{0.0f, 1.0f / 3, 2.0f / 3}));
}

// The step is the source rate over the target rate: a zero source would stand still and a zero
// target would divide by zero. NaN compares false with every bound, so a plain range check can
// miss it.
TEST(SampleResamplerTest, RefusesRatesThatCannotStep) {
  EXPECT_THROW(SampleResampler(0, 16000), std::invalid_argument);
  EXPECT_THROW(SampleResampler(48000, 0), std::invalid_argument);
  EXPECT_THROW(SampleResampler(NAN, 16000), std::invalid_argument);
}

// The 16-bit range is lopsided: -1 reaches -32768, while 1 and anything finite above it stop at
// 32767. NaN and infinity become silence and not full scale.
TEST(PcmTest, EncodesWithClampingAndTiesAwayFromZero) {
  struct Case {
    const char* name;
    float sample;
    std::int16_t expected;
  };
  const Case cases[] = {{"half", 0.5f, 16384},          {"minus_half", -0.5f, -16384}, {"full", 1.0f, 32767},
                        {"minus_full", -1.0f, -32768},  {"over", 2.0f, 32767},         {"under", -3.0f, -32768},
                        {"nan", NAN, 0},                {"infinity", INFINITY, 0},     {"zero", 0.0f, 0}};
  for (const auto& c : cases) {
    const auto bytes = pcm::encode(std::vector<float>{c.sample});
    ASSERT_EQ(bytes.size(), 2u);
    // The low byte comes first. The cast restores the sign: bytes 00 C0 make 49152 as an int and
    // -16384 as 16 bits.
    EXPECT_EQ(static_cast<std::int16_t>(bytes[0] | (bytes[1] << 8)), c.expected) << c.name;
  }
}

// Decoding divides by 32768, so 1 comes back as 32767 / 32768, just below full scale, while -1 and
// 0 return exactly. A trailing half sample is dropped.
TEST(PcmTest, RoundTripAndOddTrailingByte) {
  const auto decoded = pcm::decode(pcm::encode(std::vector<float>{-1, 0, 1, NAN}));
  ASSERT_EQ(decoded.size(), 4u);
  EXPECT_EQ(decoded[0], -1.0f);
  EXPECT_EQ(decoded[1], 0.0f);
  EXPECT_GT(decoded[2], 0.99f);
  EXPECT_EQ(decoded[3], 0.0f);
  const std::uint8_t odd[] = {0xFF, 0x7F, 0x12};
  EXPECT_EQ(pcm::decode(odd), (std::vector<float>{32767.0f / 32768.0f}));
}

// A rate of 100 Hz on the microphone and the speaker keeps ring sizes and ticks small enough to
// count by hand.
class DeviceStreamTest : public ::testing::Test {
 protected:
  DeviceStreamTest() {
    auto mic = FakeAudioHal::device(1, "mic", "Mic", 2, 0, transport::builtIn, 100);
    auto integer = FakeAudioHal::device(2, "int", "Int", 1, 0, transport::builtIn);
    integer.inputFormat = StreamFormat{StreamFormat::linearPcm, 0, 16, 1, 48000};
    auto speaker = FakeAudioHal::device(3, "spk", "Speaker", 0, 1, transport::builtIn, 100);
    hal.setDevices({mic, integer, speaker});
  }
  FakeAudioHal hal;
};

// Each case replaces the device list, and the constructor itself must throw, before any start.
// Reaching ADD_FAILURE means the format was let through.
TEST_F(DeviceStreamTest, RejectsFormatsOtherThanNativeFloat) {
  struct Case {
    const char* name;
    StreamFormat format;
  };
  const Case cases[] = {
      {"int16", {StreamFormat::linearPcm, 0, 16, 1, 48000}},
      {"big_endian", {StreamFormat::linearPcm, StreamFormat::flagIsFloat | StreamFormat::flagIsBigEndian, 32, 1, 48000}},
      {"not_pcm", {fourCharCode("aac "), StreamFormat::flagIsFloat, 32, 1, 48000}},
      {"no_rate", {StreamFormat::linearPcm, StreamFormat::flagIsFloat, 32, 1, 0}},
  };
  for (const auto& c : cases) {
    auto device = FakeAudioHal::device(9, "x", "X", 1, 0, transport::builtIn);
    device.inputFormat = c.format;
    hal.setDevices({device});
    try {
      DeviceStream stream(hal, 9, true);
      ADD_FAILURE() << c.name;
    } catch (const BridgeFailure& failure) {
      EXPECT_EQ(failure.description(), "macos_audio_format_unsupported") << c.name;
    }
  }
  auto accepted = FakeAudioHal::device(9, "x", "X", 1, 0, transport::builtIn);
  // Channels in separate buffers are still native float, so this flag alone must not cause a
  // refusal.
  accepted.inputFormat->flags |= StreamFormat::flagIsNonInterleaved;
  hal.setDevices({accepted});
  EXPECT_NO_THROW(DeviceStream(hal, 9, true));
}

// Two seconds at 100 Hz make the capacity of 200. The four values fed are two stereo frames, so
// two mono samples arrive.
TEST_F(DeviceStreamTest, CapturesTwoSecondsOfMonoAndStopEmptiesTheRing) {
  DeviceStream stream(hal, 1, true);
  EXPECT_EQ(stream.ring().capacity(), 200u);
  stream.start();
  stream.start();  // already running: nothing happens
  EXPECT_EQ(hal.startedProcCount(), 1u);
  hal.feedInput(1, {1.0f, 0.0f, 0.2f, 0.2f});
  hal.tick(2);
  EXPECT_EQ(stream.ring().count(), 2u);
  stream.stop();
  EXPECT_EQ(hal.startedProcCount(), 0u);
  EXPECT_TRUE(stream.ring().drain().empty());
  stream.stop();
}

// Two samples are queued and three frames asked for, so the third is silence.
TEST_F(DeviceStreamTest, RendersTheRingToTheDevice) {
  DeviceStream stream(hal, 3, false);
  stream.start();
  const float samples[] = {0.1f, 0.2f};
  stream.ring().append(samples);
  hal.tick(3);
  EXPECT_EQ(hal.takeRendered(3), (std::vector<float>{0.1f, 0.2f, 0.0f}));
}

// Both injected failures hit one call each, so the third start on the same object succeeds: a
// failed start must leave the stream reusable, with no procedure running.
TEST_F(DeviceStreamTest, CreateAndStartFailuresCarryTheStatus) {
  DeviceStream stream(hal, 1, true);
  hal.failNextCreate(-22);
  try {
    stream.start();
    ADD_FAILURE();
  } catch (const BridgeFailure& failure) {
    EXPECT_EQ(failure.description(), "macos_audio_stream_create_failed:-22");
  }
  hal.failNextStart(-16);
  try {
    stream.start();
    ADD_FAILURE();
  } catch (const BridgeFailure& failure) {
    EXPECT_EQ(failure.description(), "macos_audio_stream_start_failed:-16");
  }
  EXPECT_FALSE(stream.isRunning());
  EXPECT_EQ(hal.startedProcCount(), 0u);
  stream.start();
  EXPECT_TRUE(stream.isRunning());
}

// The inner scope ends the stream's life before the last count is read; the destructor has to do
// what stop() does.
TEST_F(DeviceStreamTest, DestroyingARunningStreamStopsItsProcedure) {
  {
    DeviceStream stream(hal, 1, true);
    stream.start();
    EXPECT_EQ(hal.startedProcCount(), 1u);
  }
  EXPECT_EQ(hal.startedProcCount(), 0u);
}

}  // namespace
}  // namespace orvina::relay
