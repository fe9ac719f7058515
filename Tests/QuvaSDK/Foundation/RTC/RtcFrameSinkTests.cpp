/*
 * Checks the RTC media conversions in both directions: engine frames handed to remote sinks become
 * SDK frames for a listener, and local SDK frames become tightly packed engine frames. Helper
 * functions fill buffers with counting bytes, so a wrong offset, stride or plane shows up as a
 * wrong value. The video sink tests share a fixture that records each delivered frame; a recorded
 * frame keeps its pool buffer in use, so clearing the record is a real step in those tests and its
 * place matters. Conversion errors pass through one helper that turns them into an optional
 * message, which lets valid and invalid layouts sit in the same table.
 */
#include "QuvaSDK/Foundation/RTC/RtcRemoteAudioSink.h"
#include "QuvaSDK/Foundation/RTC/RtcRemoteVideoSink.h"
#include "QuvaSDK/Foundation/RTC/RtcVideoFrame.h"

#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

namespace quva {
namespace {

using orvina::platform::PixelBuffer;
using orvina::platform::PixelFormat;
using orvina::platform::PlaneLayout;

std::vector<std::uint8_t> counting(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // The byte at offset n holds n + 1, and the count wraps: offset 254 holds 255 and offset 255
  // holds 0.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t(1));
  return bytes;
}

// An engine NV12 picture whose rows are padded to `bytesPerRow`, with counting bytes.
PixelBuffer paddedNv12(std::int32_t width, std::int32_t height, std::int64_t bytesPerRow) {
  // Rounded up so that an odd height keeps its last chroma row: height 3 gives 2 rows.
  const std::int32_t chromaHeight = (height + 1) / 2;
  const std::int64_t lumaBytes = bytesPerRow * height;
  // Both planes use the same stride. A 4x2 picture at 8 bytes per row has 16 luma bytes and 8
  // chroma bytes, so 24 in all, with chroma starting at offset 16.
  const auto size = std::size_t(lumaBytes + bytesPerRow * chromaHeight);
  return PixelBuffer::wrap(PixelFormat::nv12FullRange, width, height, ByteBuffer(counting(size)),
                           {PlaneLayout{0, bytesPerRow, width, height},
                            PlaneLayout{lumaBytes, bytesPerRow, (width + 1) / 2, chromaHeight}});
}

// One call of the sink's callback. The stored frame holds on to its pixel buffer until the entry
// is removed.
struct ReceivedFrame {
  RtcUid uid;
  std::string channel;
  RealtimeVideoFrame frame;
};

class RtcRemoteVideoSinkTest : public ::testing::Test {
 protected:
  std::vector<ReceivedFrame> received_;
  // Declared after `received_`, so it is destroyed first and its callback, which captures `this`,
  // does not outlive the vector it writes to.
  std::shared_ptr<RtcRemoteVideoSink> sink_ = std::make_shared<RtcRemoteVideoSink>(
      [this](RtcUid uid, const std::string& channel, const RealtimeVideoFrame& frame) {
        // There is no lock here: the tests read `received_` right after the render call, so the
        // callback has to run on the calling thread before that call returns.
        received_.push_back({uid, channel, frame});
      });
};

TEST_F(RtcRemoteVideoSinkTest, CopiesPaddedRowsIntoItsOwnBuffer) {
  // Each row shows 4 of its 8 bytes. A copy that took rows as adjacent would read padding from
  // offset 4 instead of the second row at offset 8.
  const auto source = paddedNv12(4, 2, 8);
  EXPECT_TRUE(sink_->onRenderVideoFrame({source, 1234}, 42, "room"));
  ASSERT_EQ(received_.size(), 1u);
  const auto& got = received_[0];
  EXPECT_EQ(got.uid, 42u);
  EXPECT_EQ(got.channel, "room");
  // The engine's render time counts milliseconds, hence the scale of 1000. It brings no duration,
  // so the duration stays invalid.
  EXPECT_EQ(got.frame.presentationTimeStamp(), MediaTime(1234, 1000));
  EXPECT_FALSE(got.frame.duration().isValid());
  const auto& copy = got.frame.pixelBuffer();
  EXPECT_FALSE(copy.sharesPixelsWith(source));
  EXPECT_EQ(copy.format(), PixelFormat::nv12FullRange);
  EXPECT_EQ(copy.width(), 4);
  EXPECT_EQ(copy.height(), 2);
  // Four bytes per row fit both planes: 4 luma samples, or 2 chroma pairs of 2 bytes. Each side is
  // walked with its own stride, because the copy need not use the padding of the source.
  for (int plane = 0; plane < 2; ++plane) {
    const auto from = source.plane(plane);
    const auto to = copy.plane(plane);
    for (int row = 0; row < from.height; ++row) {
      EXPECT_EQ(std::vector<std::uint8_t>(from.data + row * from.bytesPerRow, from.data + row * from.bytesPerRow + 4),
                std::vector<std::uint8_t>(to.data + row * to.bytesPerRow, to.data + row * to.bytesPerRow + 4))
          << "plane " << plane << " row " << row;
    }
  }
}

TEST_F(RtcRemoteVideoSinkTest, DropsFramesWithoutTwoPlanesOrPixels) {
  // A single plane of 2 rows with 8 bytes each. The buffer is complete, so the frame is dropped
  // for its layout and not for its size.
  const auto bgra = PixelBuffer::wrap(PixelFormat::bgra, 2, 2, ByteBuffer(counting(16)), {PlaneLayout{0, 8, 2, 2}});
  // The sink answers true for dropped frames as well, so only `received_` shows whether a frame
  // was delivered.
  EXPECT_TRUE(sink_->onRenderVideoFrame({bgra, 1}, 42, "room"));
  EXPECT_TRUE(sink_->onRenderVideoFrame({std::nullopt, 1}, 42, "room"));
  EXPECT_TRUE(received_.empty());
}

// The generated size changes with the quality level: a frame of the new size is copied into the
// memory the pool already has (a fresh full HD picture is hundreds of page faults while the frames
// wait). Only a picture larger than full HD makes a new pool.
TEST_F(RtcRemoteVideoSinkTest, KeepsItsPoolWhenTheSizeChangesWithinFullHd) {
  sink_->onRenderVideoFrame({paddedNv12(1728, 972, 1728), 1}, 42, "room");
  ASSERT_EQ(received_.size(), 1u);
  // The address is kept for comparison only; it is not read through after the frame is released.
  const auto* memory = received_.back().frame.pixelBuffer().plane(0).data;
  received_.clear();  // the consumer lets go
  // The first size is larger than the one the pool was made for. Getting the same address at
  // 1920x1080 shows that the pool reserved full HD from the start and not just 1728x972.
  for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{4, 2}, std::pair{1440, 810}}) {
    SCOPED_TRACE(width);
    sink_->onRenderVideoFrame({paddedNv12(width, height, width), 2}, 42, "room");
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_.back().frame.pixelBuffer().width(), width);
    EXPECT_EQ(received_.back().frame.pixelBuffer().plane(0).data, memory);
    // Without this release the next frame would need another buffer of the pool, and the address
    // check would fail although the pool was kept.
    received_.clear();
  }
  EXPECT_EQ(sink_->poolGeneration(), 1u);
  // Past full HD the generation rises by one, and the frame that caused the change is still
  // delivered.
  sink_->onRenderVideoFrame({paddedNv12(2560, 1440, 2560), 3}, 42, "room");
  EXPECT_EQ(sink_->poolGeneration(), 2u);
  EXPECT_EQ(received_.size(), 1u);
}

TEST_F(RtcRemoteVideoSinkTest, DropsFramesWhileTheConsumerHoldsTheWholePool) {
  // One frame more than the pool has buffers. `received_` holds every delivered frame, so the last
  // push finds no free buffer and is dropped instead of waiting or growing the pool.
  for (std::size_t i = 0; i < RtcRemoteVideoSink::kPoolCapacity + 1; ++i) {
    sink_->onRenderVideoFrame({paddedNv12(4, 2, 4), std::int64_t(i)}, 42, "room");
  }
  EXPECT_EQ(received_.size(), RtcRemoteVideoSink::kPoolCapacity);
  received_.clear();  // the consumer lets go: buffers are reused
  sink_->onRenderVideoFrame({paddedNv12(4, 2, 4), 99}, 42, "room");
  EXPECT_EQ(received_.size(), 1u);
}

TEST_F(RtcRemoteVideoSinkTest, ObserverForwardsToTheCurrentSinkOnly) {
  RtcVideoFrameObserver observer;
  // Before a sink is set the observer still answers true, and the frame goes nowhere.
  EXPECT_TRUE(observer.onRenderVideoFrame({paddedNv12(4, 2, 4), 1}, 42, "room"));
  observer.setRemote(sink_);
  observer.onRenderVideoFrame({paddedNv12(4, 2, 4), 2}, 42, "room");
  observer.setRemote(nullptr);
  observer.onRenderVideoFrame({paddedNv12(4, 2, 4), 3}, 42, "room");
  // Of the times 1, 2 and 3 only 2 was rendered while the sink was attached; setting null detaches
  // it again.
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].frame.presentationTimeStamp(), MediaTime(2, 1000));
}

TEST(RtcRemoteAudioSinkTest, CopiesUsableFramesAndPassesTheNumbersOfOthers) {
  // `bufferBytes` is what the engine hands over and `copiedBytes` what the listener should get.
  // Zero copied bytes still means one call, with the frame's numbers and empty data.
  struct Case {
    const char* name;
    std::size_t bufferBytes;
    RtcEngineAudioFrame frame;
    std::size_t copiedBytes;
  };
  // A frame needs samples x bytes per sample x channels: 480 x 2 x 1 = 960, or 1920 for stereo.
  // The rows with 4 bytes per sample (1920) and 3 channels (2880) have buffers of the full size,
  // so they are refused for their format alone. The 959 byte row is one short of its claim.
  const Case cases[] = {
      {"10 ms mono", 960, {.samplesPerChannel = 480, .bytesPerSample = 2, .channels = 1, .samplesPerSec = 48000}, 960},
      {"stereo", 1920, {.samplesPerChannel = 480, .bytesPerSample = 2, .channels = 2, .samplesPerSec = 48000}, 1920},
      {"buffer larger than the frame", 2000,
       {.samplesPerChannel = 480, .bytesPerSample = 2, .channels = 1, .samplesPerSec = 48000}, 960},
      {"4 bytes per sample", 1920, {.samplesPerChannel = 480, .bytesPerSample = 4, .channels = 1, .samplesPerSec = 48000}, 0},
      {"3 channels", 2880, {.samplesPerChannel = 480, .bytesPerSample = 2, .channels = 3, .samplesPerSec = 48000}, 0},
      {"rate below 8000", 960, {.samplesPerChannel = 480, .bytesPerSample = 2, .channels = 1, .samplesPerSec = 7999}, 0},
      {"no samples", 960, {.samplesPerChannel = 0, .bytesPerSample = 2, .channels = 1, .samplesPerSec = 48000}, 0},
      {"no buffer", 0, {.samplesPerChannel = 480, .bytesPerSample = 2, .channels = 1, .samplesPerSec = 48000}, 0},
      {"buffer shorter than the frame claims", 959,
       {.samplesPerChannel = 480, .bytesPerSample = 2, .channels = 1, .samplesPerSec = 48000}, 0},
  };
  for (const auto& c : cases) {
    std::vector<RtcRemoteAudioFrame> received;
    std::vector<std::pair<RtcUid, std::string>> asked;
    // The sink looks up the listener by user and channel for the frame it got. `asked` records the
    // lookups, to show there is exactly one per frame.
    RtcRemoteAudioSink sink([&](RtcUid uid, const std::string& channel) -> RtcRemoteAudioSink::Listener {
      asked.emplace_back(uid, channel);
      return [&](const RtcRemoteAudioFrame& frame) { received.push_back(frame); };
    });
    const auto bytes = counting(c.bufferBytes);
    auto frame = c.frame;
    frame.buffer = bytes;
    frame.renderTimeMs = 77;
    EXPECT_TRUE(sink.onPlaybackAudioFrameBeforeMixing(frame, "room", 42)) << c.name;
    // The engine callback takes the channel before the uid while the lookup takes the uid first,
    // so this also catches swapped arguments.
    EXPECT_EQ(asked, (std::vector<std::pair<RtcUid, std::string>>{{42, "room"}})) << c.name;
    ASSERT_EQ(received.size(), 1u) << c.name;
    const auto& got = received[0];
    // Compares with the front of the buffer: of 2000 bytes only the first 960 belong to the frame,
    // and the rest must not be passed on.
    EXPECT_EQ(got.data, ByteBuffer(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + long(c.copiedBytes))))
        << c.name;
    EXPECT_EQ(got.sampleRate, c.frame.samplesPerSec) << c.name;
    EXPECT_EQ(got.channels, c.frame.channels) << c.name;
    EXPECT_EQ(got.samplesPerChannel, c.frame.samplesPerChannel) << c.name;
    EXPECT_EQ(got.renderTimeMs, 77) << c.name;
  }
}

TEST(RtcRemoteAudioSinkTest, FramesOfUsersWithoutListenerAreDropped) {
  // An empty listener means that nobody wants this user. The sink must not call it, and it still
  // answers true.
  RtcRemoteAudioSink sink([](RtcUid, const std::string&) { return RtcRemoteAudioSink::Listener{}; });
  const auto bytes = counting(960);
  EXPECT_TRUE(sink.onPlaybackAudioFrameBeforeMixing(
      {.buffer = bytes, .samplesPerChannel = 480, .channels = 1, .samplesPerSec = 48000}, "room", 42));
}

// A local frame of `format` whose planes are given as (stride, byte length) over one shared buffer.
VideoFrame localFrame(VideoPixelFormat format, std::int64_t width, std::int64_t height,
                      std::vector<std::pair<std::int64_t, std::int64_t>> planes,
                      std::optional<std::string> reuseID = std::nullopt, std::int64_t timestampUs = 0,
                      VideoRotation rotation = VideoRotation::rotation0) {
  std::int64_t total = 0;
  for (const auto& plane : planes) total += plane.second;
  // All planes are views into this one buffer and the count runs on across them. With lengths 11
  // and 9 the first plane holds 1 to 11 and the second 12 to 20.
  const ByteBuffer data(counting(std::size_t(total)));
  VideoFramePlanes framePlanes;
  std::int64_t offset = 0;
  for (const auto& [stride, length] : planes) {
    framePlanes.emplace_back(data, stride, offset, length);
    offset += length;
  }
  return VideoFrame({width, height, format}, timestampUs, rotation, framePlanes, std::move(reuseID));
}

// Gives nullopt when the conversion accepts the frame. The error code is checked here, so the
// tables need to list only messages.
std::optional<std::string> conversionError(const VideoFrame& frame) {
  try {
    RtcVideoFrame converted(frame);
    return std::nullopt;
  } catch (const QuvaError& error) {
    EXPECT_EQ(error.code(), QuvaErrorCode::invalidConfiguration);
    return error.message();
  }
}

TEST(RtcVideoFrameTest, ChecksPlanesAgainstThePixelFormat) {
  constexpr auto kSmaller = "Video frame plane is smaller than its dimensions";
  // 2^31, the first value that no longer fits 32 bits. The 64-bit 1 makes the sum 64-bit, so it
  // does not overflow.
  const auto big = std::numeric_limits<std::int32_t>::max() + std::int64_t(1);
  struct Case {
    const char* name;
    VideoFrame frame;
    std::optional<std::string> error;
  };
  // The sizes sit right at the limits. NV12 of width 5 has 3 chroma pairs per row, so 6 bytes pass
  // and 5 fail. A BGRA row of 160 pixels is 640 bytes, and 480 rows need 479 strides plus one row.
  // A stride of 639 fails even with 2000 bytes present, because rows would overlap.
  const Case cases[] = {
      {"i420 with two planes", localFrame(VideoPixelFormat::i420, 4, 4, {{4, 16}, {2, 4}}),
       "Video frame requires 3 data planes"},
      {"bgra with two planes", localFrame(VideoPixelFormat::bgra, 2, 2, {{8, 16}, {8, 16}}),
       "Video frame requires 1 data planes"},
      {"nv12 of width 5, chroma rows of 5 bytes", localFrame(VideoPixelFormat::nv12, 5, 2, {{5, 10}, {5, 5}}), kSmaller},
      {"nv12 of width 5, chroma rows of 6 bytes", localFrame(VideoPixelFormat::nv12, 5, 2, {{5, 10}, {6, 6}}), std::nullopt},
      {"640 stride, exactly 479 strides and a row", localFrame(VideoPixelFormat::bgra, 160, 480, {{640, 640 * 479 + 640}}),
       std::nullopt},
      {"640 stride, one byte short", localFrame(VideoPixelFormat::bgra, 160, 480, {{640, 640 * 479 + 639}}), kSmaller},
      {"stride below the row", localFrame(VideoPixelFormat::bgra, 160, 2, {{639, 2000}}), kSmaller},
      {"no rows", localFrame(VideoPixelFormat::bgra, 160, 0, {{640, 640}}), kSmaller},
      {"negative width", localFrame(VideoPixelFormat::bgra, -2, 1, {{8, 8}}), kSmaller},
      {"width beyond 32 bits", localFrame(VideoPixelFormat::bgra, big, 1, {{8, 8}}),
       "Video frame dimensions exceed the RTC range"},
      {"height beyond 32 bits", localFrame(VideoPixelFormat::bgra, 1, big, {{8, 8}}),
       "Video frame dimensions exceed the RTC range"},
  };
  // Comparing optionals covers both outcomes: an expected nullopt fails the test if the conversion
  // throws.
  for (const auto& c : cases) EXPECT_EQ(conversionError(c.frame), c.error) << c.name;
}

TEST(RtcVideoFrameTest, PacksRowsTightlyAndStampsTheFrame) {
  // NV12 3x3: luma rows of 3 bytes at stride 4, chroma rows of 4 bytes (2 pairs) at stride 5.
  const auto frame = localFrame(VideoPixelFormat::nv12, 3, 3, {{4, 11}, {5, 9}}, std::nullopt, 1'500'000,
                                VideoRotation::rotation270);
  const RtcVideoFrame converted(frame);
  const auto& value = converted.value;
  EXPECT_EQ(value.format, RtcVideoPixelFormat::nv12);
  EXPECT_EQ(value.stride, 3);
  EXPECT_EQ(value.height, 3);
  // The time keeps its microsecond scale: 1'500'000 over 1'000'000 is 1.5 seconds.
  EXPECT_EQ(value.time, MediaTime(1'500'000, 1'000'000));
  EXPECT_EQ(value.rotation, 270);
  // Bytes count from 1: luma rows start at 1, 5, 9; chroma rows at 12, 17.
  const std::vector<std::uint8_t> expected = {1, 2, 3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20};
  // 17 of the 20 bytes remain, 3 x 3 luma and 2 x 4 chroma. The padding bytes 4, 8 and 16 are
  // gone; neither plane has padding after its last row.
  EXPECT_EQ(value.buffer, ByteBuffer(expected));
}

TEST(RtcVideoFrameTest, APackedFrameIsReadInPlace) {
  // NV12 4x2 packed as the converters make it: luma rows of 4 at stride 4, then the chroma row.
  const auto frame = localFrame(VideoPixelFormat::nv12, 4, 2, {{4, 8}, {4, 4}});
  const RtcVideoFrame converted(frame);
  EXPECT_EQ(converted.value.buffer, ByteBuffer(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // Both planes have strides equal to their rows and lie back to back, so the source is already in
  // the packed form and the same memory can be shared.
  EXPECT_EQ(converted.value.buffer.data(), frame.planes().front().data().data()) << "no copy";
}

TEST(RtcVideoFrameTest, FormatCodesFollowThePixelFormat) {
  const std::pair<VideoPixelFormat, RtcVideoPixelFormat> cases[] = {
      {VideoPixelFormat::rgba, RtcVideoPixelFormat::rgba}, {VideoPixelFormat::bgra, RtcVideoPixelFormat::bgra},
      {VideoPixelFormat::argb, RtcVideoPixelFormat::argb}};
  // One pixel of 4 bytes is the smallest valid frame for each of these formats.
  for (const auto& [format, code] : cases) {
    EXPECT_EQ(RtcVideoFrame(localFrame(format, 1, 1, {{4, 4}})).value.format, code);
  }
  EXPECT_EQ(RtcVideoFrame(localFrame(VideoPixelFormat::nv21, 2, 2, {{2, 4}, {2, 2}})).value.format,
            RtcVideoPixelFormat::nv21);
  // Here chroma lies in two planes of one byte each, where NV21 above has one interleaved row of 2
  // bytes.
  EXPECT_EQ(RtcVideoFrame(localFrame(VideoPixelFormat::i420, 2, 2, {{2, 4}, {1, 1}, {1, 1}})).value.format,
            RtcVideoPixelFormat::i420);
}

TEST(RtcVideoFrameCacheTest, ReusesTheConversionOfTheSameBufferAndOnlyRestampsIt) {
  RtcVideoFrameCache cache;
  const auto first = cache.frame(localFrame(VideoPixelFormat::bgra, 1, 1, {{4, 4}}, "buffer-1", 10));
  const auto second = cache.frame(localFrame(VideoPixelFormat::bgra, 1, 1, {{4, 4}}, "buffer-1", 20,
                                             VideoRotation::rotation90));
  // Equal results mean one shared conversion, so the second call also changes the time and
  // rotation seen through `first`.
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->value.time, MediaTime(20, 1'000'000));
  EXPECT_EQ(second->value.rotation, 90);

  const auto other = cache.frame(localFrame(VideoPixelFormat::bgra, 1, 1, {{4, 4}}, "buffer-2", 30));
  EXPECT_NE(other, first);
  // This frame makes the cache forget "buffer-2", so the next call with that id has to convert
  // again.
  cache.frame(localFrame(VideoPixelFormat::bgra, 1, 1, {{4, 4}}, std::nullopt, 40));
  const auto again = cache.frame(localFrame(VideoPixelFormat::bgra, 1, 1, {{4, 4}}, "buffer-2", 50));
  EXPECT_NE(again, other) << "a frame without reuse id clears the cache";

  cache.clear();
  EXPECT_NE(cache.frame(localFrame(VideoPixelFormat::bgra, 1, 1, {{4, 4}}, "buffer-2", 60)), again);
}

TEST(RtcAudioConverterTest, AcceptsExactly960Bytes) {
  // 960 bytes are 480 samples of 16 bits, which is 10 ms of mono sound at 48 kHz.
  const AudioFrame good{ByteBuffer(std::vector<std::uint8_t>(960, 1)), 10};
  EXPECT_EQ(RtcAudioConverter::convertFrame(good), good.data);
  // Empty, one byte off on either side, and two whole frames: a multiple of 960 is refused too.
  for (const std::size_t size : {0u, 959u, 961u, 1920u}) {
    try {
      RtcAudioConverter::convertFrame(AudioFrame{ByteBuffer(std::vector<std::uint8_t>(size, 1)), 10});
      // Reached only when nothing was thrown. It records the failure and lets the loop go on to
      // the other sizes.
      ADD_FAILURE() << size << " bytes accepted";
    } catch (const QuvaError& error) {
      EXPECT_EQ(error, QuvaError(QuvaErrorCode::invalidConfiguration, "Audio frame must contain exactly 960 bytes"));
    }
  }
}

}  // namespace
}  // namespace quva
