// The external frame sink with real pixel buffers and the real converters; listeners record.

#include "QuvaSDK/Media/External/ExternalMediaMessages.h"
#include "QuvaSDK/Media/External/ExternalVideoFrameSink.h"
#include "Support/ScriptableExternalSource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <variant>

namespace quva {
namespace {

using orvina::platform::AudioSampleBuffer;
using orvina::platform::AudioSampleType;
using orvina::platform::AudioStreamFormat;
using orvina::platform::MediaTime;
using orvina::platform::PixelFormat;
using testing::makePicture;
using testing::videoFormatOf;

// The output used in these tests is 32x18, exactly half in both directions, so the aspect ratio
// stays the same while the scaling remains visible in the result.
constexpr std::int32_t kSourceWidth = 64;
constexpr std::int32_t kSourceHeight = 36;

// What the three listeners of one sink received, each list in order of arrival.
struct Recorded {
  std::vector<VideoFrame> frames;
  std::vector<AudioFrame> packets;
  std::vector<QuvaError> errors;
};

// The defaults describe a picture the sink accepts, so a case spells out only the property it is
// about, next to the time.
struct Video {
  PixelFormat format = PixelFormat::nv12VideoRange;
  MediaTime time;
  std::int32_t width = kSourceWidth;
  std::int32_t height = kSourceHeight;
};
// Zero samples has a special meaning in the table: the buffer is marked as not ready before it is
// pushed.
struct Audio {
  std::int64_t samples = 0;
};
struct Report {
  std::string text;
};
using Step = std::variant<Video, Audio, Report>;

// One channel of 16-bit samples takes two bytes per sample, so 1000 samples give a buffer of 2000
// bytes. The byte value is mere filler; the tests count packets and do not look at their content.
AudioSampleBuffer monoAudio(std::int64_t samples) {
  AudioSampleBuffer buffer;
  buffer.format = AudioStreamFormat{orvina::platform::kLinearPcmFormatID, 48000, 1, AudioSampleType::int16, true};
  buffer.presentationTime = MediaTime(0, 48000);
  buffer.frameCount = samples;
  buffer.buffers = {ByteBuffer(std::vector<std::uint8_t>(std::size_t(samples) * 2, 7))};
  return buffer;
}

MediaTime micros(std::int64_t value) { return MediaTime(value, 1'000'000); }

// Builds the expected text for a frame problem. An error reported by the source has a different
// prefix, and audio that is not ready has none, so those cases write their text out themselves.
std::string frameFailed(std::string_view reason) {
  return std::string(external_messages::kFrameFailedPrefix) + std::string(reason);
}

// Runs a table of pushes against a fresh sink per case. A frame with an unusable time is dropped
// and the sink stays on; a wrong size, a refused format, a throwing listener, a source error or
// unready audio switches it off after one report.
TEST(ExternalVideoFrameSinkTest, ChecksConvertsAndSwitchesOffAtTheFirstProblem) {
  // The rows fill these fields by position, so a new field belongs at the end, with a default that
  // suits the existing rows.
  struct Case {
    const char* name;
    std::vector<Step> steps = {};
    std::vector<std::int64_t> frameTimes = {};
    std::vector<std::string> errors = {};
    // Expected answer of isRequestingFrames() after the last step.
    bool activeAfter = true;
    bool hasAudio = false;
    // Makes the frame listener throw on each frame it receives.
    bool failingListener = false;
    // At 48 kHz a 10 ms packet holds 480 samples, so 1000 samples give two packets; the remaining
    // 40 do not make up a third.
    std::size_t packets = 0;
  };
  // Some rows worth tracing: 1/3 s is 333,333.33 microseconds and becomes 333333. With pushes at
  // 50 and then 10, only 50 gets through. In the wrong-size row the second picture has the right
  // size but is ignored all the same, because the first one already switched the sink off, and the
  // third adds no second error.
  const Case cases[] = {
      {"equal timestamps: the second is dropped",
       {Video{.time = micros(0)}, Video{.time = micros(0)}, Video{.time = micros(33333)}},
       {0, 33333}},
      {"older timestamps are dropped", {Video{.time = micros(50)}, Video{.time = micros(10)}}, {50}},
      {"timescale is converted toward zero", {Video{.time = MediaTime(1, 3)}}, {333333}},
      {"negative, invalid and non-zero-epoch times are dropped silently",
       {Video{.time = micros(-1)}, Video{.time = MediaTime::invalid()}, Video{.time = MediaTime(5, 1'000'000, 1)},
        Video{.time = micros(7)}},
       {7}},
      {"BGRA is converted too", {Video{.format = PixelFormat::bgra, .time = micros(1)}}, {1}},
      {"a wrong size reports once and ignores every later push",
       {Video{.time = micros(1), .width = 32}, Video{.time = micros(2)}, Video{.time = micros(3), .width = 32}},
       {},
       {frameFailed(external_messages::kDimensionsMismatch)},
       false},
      {"full-range NV12 is refused",
       {Video{.format = PixelFormat::nv12FullRange, .time = micros(1)}},
       {},
       {frameFailed(external_messages::kPixelFormatUnsupported)},
       false},
      {"i420 is refused", {Video{.format = PixelFormat::i420, .time = micros(1)}}, {},
       {frameFailed(external_messages::kPixelFormatUnsupported)}, false},
      {"a failing frame listener switches the sink off",
       {Video{.time = micros(1)}, Video{.time = micros(2)}},
       {1},
       {frameFailed("listener refused")},
       false,
       false,
       true},
      {"reportError twice reports once",
       {Report{"camera unplugged"}, Report{"again"}, Video{.time = micros(1)}},
       {},
       {std::string(external_messages::kSourceFailedPrefix) + "camera unplugged"},
       false},
      {"audio on a sink without audio does nothing", {Audio{1000}}, {}, {}, true},
      {"audio on a sink with audio becomes 10 ms packets", {Audio{1000}}, {}, {}, true, true, false, 2},
      {"audio that is not ready fails the sink without prefix",
       {Audio{0}, Audio{1000}},
       {},
       {"External audio requires ready PCM samples"},
       false,
       true},
  };
  const RealtimeVideoFormat source = videoFormatOf(kSourceWidth, kSourceHeight);
  const RealtimeVideoFormat output = videoFormatOf(32, 18);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded seen;
    // Built anew for each case, since a sink that has switched itself off would ignore the steps
    // of the next one.
    ExternalVideoFrameSink sink(
        source, output,
        [&](const VideoFrame& frame) {
          // Recorded before the throw, so the failing-listener case still expects the time of its
          // first frame, while the second frame does not reach the listener.
          seen.frames.push_back(frame);
          if (c.failingListener) throw std::runtime_error("listener refused");
        },
        c.hasAudio, [&](const AudioFrame& packet) { seen.packets.push_back(packet); },
        [&](const QuvaError& error) { seen.errors.push_back(error); });
    for (const auto& step : c.steps) {
      // Dispatches on the kind of step; whatever is neither video nor audio is a report.
      if (const auto* video = std::get_if<Video>(&step)) {
        sink.pushVideo(makePicture(video->format, video->width, video->height), video->time);
      } else if (const auto* audio = std::get_if<Audio>(&step)) {
        auto buffer = monoAudio(audio->samples);
        // The sample count alone does not express the state under test, so the ready flag is
        // cleared explicitly.
        if (audio->samples == 0) buffer.dataReady = false;
        sink.pushAudio(buffer);
      } else {
        sink.reportError(std::runtime_error(std::get<Report>(step).text));
      }
    }
    std::vector<std::int64_t> times;
    for (const auto& frame : seen.frames) {
      times.push_back(frame.timestampUs());
      // Holds for BGRA frames too: whatever reaches the listener has been scaled to the output
      // size.
      EXPECT_EQ(frame.format().width, output.width);
      EXPECT_EQ(frame.format().height, output.height);
    }
    EXPECT_EQ(times, c.frameTimes);
    std::vector<std::string> errors;
    for (const auto& error : seen.errors) {
      // The code is the same whether the problem lay in a frame, the audio or the source; the
      // message tells them apart.
      EXPECT_EQ(error.code(), QuvaErrorCode::mediaError);
      errors.push_back(error.message());
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(sink.isRequestingFrames(), c.activeAfter);
    EXPECT_EQ(seen.packets.size(), c.packets);
    // Checked in the failed cases as well: the sink still reports its output format after it has
    // switched off.
    EXPECT_EQ(sink.videoFormat(), output);
  }
}

// The audio and error listeners are null here, because the two pushes are valid pictures and
// should call neither.
TEST(ExternalVideoFrameSinkTest, PixelFormatsGiveTheirFrameFormatsAndTheMicrosecondOverloadWraps) {
  const RealtimeVideoFormat source = videoFormatOf(kSourceWidth, kSourceHeight);
  std::vector<VideoFrame> frames;
  ExternalVideoFrameSink sink(
      source, videoFormatOf(32, 18), [&](const VideoFrame& frame) { frames.push_back(frame); }, false, nullptr, nullptr);
  // The pushes go through the interface and pass plain 64-bit microseconds in place of a
  // MediaTime; the values 10 and 20 must come out unchanged.
  RealtimeExternalFrameSink& contract = sink;
  contract.pushVideo(makePicture(PixelFormat::nv12VideoRange, kSourceWidth, kSourceHeight), std::int64_t(10));
  contract.pushVideo(makePicture(PixelFormat::bgra, kSourceWidth, kSourceHeight), std::int64_t(20));
  // Stops the test before the indexing below if a frame is missing.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].format().pixelFormat, VideoPixelFormat::nv12);
  EXPECT_EQ(frames[0].timestampUs(), 10);
  EXPECT_EQ(frames[1].format().pixelFormat, VideoPixelFormat::bgra);
  EXPECT_EQ(frames[1].timestampUs(), 20);
}

// Audio is enabled on this sink, so the ignored audio push is due to deactivate() and not to a
// sink without audio. The late error must stay silent as well, which separates a deliberate
// switch-off from a failure.
TEST(ExternalVideoFrameSinkTest, DeactivateIgnoresEveryLaterPushWithoutAReport) {
  std::size_t frames = 0;
  std::size_t errors = 0;
  ExternalVideoFrameSink sink(
      videoFormatOf(kSourceWidth, kSourceHeight), videoFormatOf(32, 18), [&](const VideoFrame&) { ++frames; }, true,
      [](const AudioFrame&) {}, [&](const QuvaError&) { ++errors; });
  sink.deactivate();
  sink.pushVideo(makePicture(PixelFormat::nv12VideoRange, kSourceWidth, kSourceHeight), micros(1));
  sink.pushAudio(monoAudio(1000));
  sink.reportError(std::runtime_error("late"));
  EXPECT_FALSE(sink.isRequestingFrames());
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(errors, 0u);
}

}  // namespace
}  // namespace quva
