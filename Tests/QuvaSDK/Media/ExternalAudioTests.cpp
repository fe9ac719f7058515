/*
 * Checks how external PCM audio is cut into packets of 480 16-bit samples, 10 ms at 48 kHz. The
 * packetizer tests place samples at offsets on a timeline and pull packets out; the converter
 * tests append timed buffers and get finished frames through a handler. The input is mostly a
 * rising ramp, so a sample's value tells where it came from, and a lost, repeated or shifted
 * sample shows up as a wrong number. Both classes keep state between appends, so the order of
 * calls within a test matters, and cases that must not affect each other use new objects.
 */
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Media/External/ExternalAudioFrameConverter.h"
#include "QuvaSDK/Media/External/PCMFramePacketizer.h"
#include "Support/QuvaErrorExpectations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace quva {
namespace {

using orvina::platform::AudioSampleBuffer;
using orvina::platform::AudioSampleType;
using orvina::platform::AudioStreamFormat;
using orvina::platform::kLinearPcmFormatID;

// Builds a ramp that rises by one per sample: samplesFrom(480, 1) is the single sample 480, and a
// count of zero gives an empty vector. The bytes are in the machine's own order, which sampleAt
// reads back.
std::vector<std::uint8_t> samplesFrom(std::int16_t first, std::size_t count) {
  std::vector<std::uint8_t> bytes(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    const auto value = std::int16_t(first + std::int16_t(i));
    std::memcpy(bytes.data() + 2 * i, &value, 2);
  }
  return bytes;
}

// The index counts samples, not bytes, and isn't checked, so it must stay below half the buffer's
// size. Copying avoids reading an int16 through a byte pointer.
std::int16_t sampleAt(const ByteBuffer& bytes, std::size_t index) {
  std::int16_t value = 0;
  std::memcpy(&value, bytes.data() + 2 * index, 2);
  return value;
}

TEST(PCMFramePacketizerTest, CutsExactPacketsAndFillsGapsWithSilence) {
  PCMFramePacketizer packetizer;
  // One sample short of a packet, so nothing may come out until the next append supplies sample
  // 479.
  packetizer.append(samplesFrom(1, 479), 0);
  EXPECT_FALSE(packetizer.nextFrame());
  packetizer.append(samplesFrom(480, 1), 479);
  auto packet = packetizer.nextFrame();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->sampleOffset, 0);
  EXPECT_EQ(packet->data.size(), 960u);
  EXPECT_EQ(sampleAt(packet->data, 479), 480);
  EXPECT_FALSE(packetizer.nextFrame());

  // 10 samples of a gap, then samples that overlap what was written are skipped.
  packetizer.append(samplesFrom(1000, 300), 490);
  packetizer.append(samplesFrom(2000, 300), 690);  // its first 100 samples overlap
  // The two appends cover 490 to 789 and 690 to 989. Samples are now known up to 990, past the
  // packet's end at 960, so it can be cut.
  packet = packetizer.nextFrame();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->sampleOffset, 480);
  EXPECT_EQ(sampleAt(packet->data, 9), 0);
  EXPECT_EQ(sampleAt(packet->data, 10), 1000);
  // Index 310 is timeline position 480 + 310 = 790, the first one after the earlier append. The
  // 100 overlapping samples, 2000 to 2099, were skipped, so 2100 stands here.
  EXPECT_EQ(sampleAt(packet->data, 310), 2100);
}

// With a timeline of 500 samples, positions 500 to 999 are thrown away. The first packet takes 0
// to 479, and the 20 samples left can't fill a second one.
TEST(PCMFramePacketizerTest, DiscardsSamplesBeyondTheTimeline) {
  PCMFramePacketizer packetizer(500);
  packetizer.append(samplesFrom(0, 1000), 0);
  EXPECT_TRUE(packetizer.nextFrame());
  EXPECT_FALSE(packetizer.nextFrame());
}

// The ramp starts at 1 whatever the time, and the rate only labels the data without resampling it.
// Zero frames gives a valid format with no samples, which the refusal test uses.
AudioSampleBuffer monoBuffer(std::int64_t frames, orvina::platform::MediaTime time, double rate = 48000) {
  AudioSampleBuffer buffer;
  buffer.format = AudioStreamFormat{kLinearPcmFormatID, rate, 1, AudioSampleType::int16, true};
  buffer.presentationTime = time;
  buffer.frameCount = frames;
  buffer.buffers = {ByteBuffer(samplesFrom(1, std::size_t(frames)))};
  return buffer;
}

// The handler keeps a pointer to this object, so the recorder must outlive each append that is
// given its handler.
struct Recorder {
  std::vector<AudioFrame> frames;
  ExternalAudioFrameConverter::Handler handler() {
    return [this](const AudioFrame& frame) { frames.push_back(frame); };
  }
};

void expectMediaError(const std::function<void()>& append, std::string_view message) {
  testing::expectQuvaError(append, QuvaErrorCode::mediaError, message);
}

TEST(ExternalAudioFrameConverterTest, ConformingInputIsPacketizedDirectly) {
  ExternalAudioFrameConverter converter;
  Recorder recorder;
  // 1000 samples make two packets, starting at samples 0 and 480, that is at 2 s and 2.010 s, and
  // leave 40 waiting. The ramp starts at 1, so the second packet begins with 481.
  converter.append(monoBuffer(1000, MediaTime(2, 1)), recorder.handler());
  ASSERT_EQ(recorder.frames.size(), 2u);
  EXPECT_EQ(recorder.frames[0].timestampUs, 2'000'000);
  EXPECT_EQ(recorder.frames[1].timestampUs, 2'010'000);
  EXPECT_EQ(sampleAt(recorder.frames[1].data, 0), 481);
  // The 40 waiting samples complete the next packet.
  converter.append(monoBuffer(440, MediaTime(2, 1) + MediaTime(1000, 48000)), recorder.handler());
  ASSERT_EQ(recorder.frames.size(), 3u);
  // 40 + 440 = 480 samples. The packet takes its time from the first waiting sample, number 960,
  // which is 20 ms after the start, not from the newer buffer.
  EXPECT_EQ(recorder.frames[2].timestampUs, 2'020'000);
}

// The first buffer of 500 samples gives one packet and leaves 20 waiting. Continuing exactly, 20 +
// 480 samples complete a second packet at 1.010 s. One sample late, the 20 are given up and the
// new buffer makes a packet at its own start, 501/48000 s after the first. One sample early, the
// buffer adds nothing and the first packet stays the last.
TEST(ExternalAudioFrameConverterTest, ContinuesRestartsOrDropsByStartTime) {
  const auto start = MediaTime(1, 1);
  const auto next = start + MediaTime(500, 48000);
  struct Case {
    const char* name;
    MediaTime secondStart;
    std::size_t packets;
    std::int64_t lastTimestampUs;
  };
  const Case cases[] = {
      {"exactly continuing", next, 2, 1'010'000},
      {"a sample later restarts", next + MediaTime(1, 48000), 2, (next + MediaTime(1, 48000)).convertScale(1'000'000).value()},
      {"a sample earlier is dropped", next - MediaTime(1, 48000), 1, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExternalAudioFrameConverter converter;
    Recorder recorder;
    converter.append(monoBuffer(500, start), recorder.handler());
    converter.append(monoBuffer(480, c.secondStart), recorder.handler());
    ASSERT_EQ(recorder.frames.size(), c.packets);
    EXPECT_EQ(recorder.frames.back().timestampUs, c.lastTimestampUs);
  }
}

// Buffers start every 1024/44100 s, about 23.22 ms, which is no multiple of 10 ms, yet the packets
// must stay on an exact 10 ms grid. 464 ms holds 46 whole packets; 45 are required, which leaves
// room for samples still held back by resampling.
TEST(ExternalAudioFrameConverterTest, ResampledInputKeepsTenMillisecondSteps) {
  ExternalAudioFrameConverter converter;
  Recorder recorder;
  const int frames = 1024;
  for (int n = 0; n < 20; ++n) {
    std::vector<float> samples(std::size_t(frames) * 2);
    // The phase runs on from buffer to buffer through n * frames + i, and both channels carry the
    // same value.
    for (int i = 0; i < frames; ++i) samples[std::size_t(2 * i)] = samples[std::size_t(2 * i + 1)] =
        0.25f * std::sin(float(n * frames + i) * 0.05f);
    AudioSampleBuffer buffer;
    buffer.format = AudioStreamFormat{kLinearPcmFormatID, 44100, 2, AudioSampleType::float32, true};
    buffer.presentationTime = MediaTime(std::int64_t(n) * frames, 44100);
    buffer.frameCount = frames;
    buffer.buffers = {ByteBuffer(std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(samples.data()),
                                                           reinterpret_cast<const std::uint8_t*>(samples.data()) +
                                                               samples.size() * 4))};
    converter.append(buffer, recorder.handler());
  }
  // 20 x 1024 samples at 44.1 kHz is 464 ms.
  ASSERT_GE(recorder.frames.size(), 45u);
  for (std::size_t i = 0; i < recorder.frames.size(); ++i) {
    EXPECT_EQ(recorder.frames[i].timestampUs, std::int64_t(i) * 10'000);
    EXPECT_EQ(recorder.frames[i].data.size(), 960u);
  }
}

TEST(ExternalAudioFrameConverterTest, RefusesUnusableBuffers) {
  ExternalAudioFrameConverter converter;
  Recorder recorder;
  auto noFormat = monoBuffer(10, MediaTime(0, 1));
  noFormat.format.reset();
  expectMediaError([&] { converter.append(noFormat, recorder.handler()); }, "External audio must contain linear PCM");

  expectMediaError([&] { converter.append(monoBuffer(0, MediaTime(0, 1)), recorder.handler()); },
                   "External audio requires ready PCM samples");
  // The refusal depends on the 48 kHz buffer above: although it was empty and refused, its format
  // already counts as the binding's format.
  expectMediaError([&] { converter.append(monoBuffer(10, MediaTime(1, 1), 44100), recorder.handler()); },
                   "External PCM format cannot change during a binding");

  auto truncated = monoBuffer(100, MediaTime(1, 1));
  // 101 samples need 202 bytes, but the buffer holds only 200.
  truncated.frameCount = 101;
  expectMediaError([&] { converter.append(truncated, recorder.handler()); },
                   "Could not copy external PCM samples (-50)");

  // A new converter has no format yet; the used one would refuse this rate as a change of format
  // before trying to convert it.
  ExternalAudioFrameConverter fresh;
  auto fractionalRate = monoBuffer(10, MediaTime(0, 1), 44100.5);
  expectMediaError([&] { fresh.append(fractionalRate, recorder.handler()); },
                   "External PCM format cannot be converted for RTC");
}

// Each ignored buffer holds 960 samples, enough for two packets, so an empty recorder means that
// none was used. The same converter then accepts time 0, so the ignored buffers left no start time
// behind.
TEST(ExternalAudioFrameConverterTest, IgnoresUnusableTimesAndPassesHandlerFailuresThrough) {
  ExternalAudioFrameConverter converter;
  Recorder recorder;
  converter.append(monoBuffer(960, MediaTime(-1, 1)), recorder.handler());
  converter.append(monoBuffer(960, MediaTime::invalid()), recorder.handler());
  converter.append(monoBuffer(960, MediaTime(0, 1, 1)), recorder.handler());
  EXPECT_TRUE(recorder.frames.empty());
  // A type of its own makes sure the handler's exception arrives unchanged; one wrapped in a media
  // error wouldn't match.
  struct HandlerFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(converter.append(monoBuffer(960, MediaTime(0, 1)),
                                [](const AudioFrame&) { throw HandlerFailure("listener failed"); }),
               HandlerFailure);
}

}  // namespace
}  // namespace quva
