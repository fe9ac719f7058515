/*
 * Pushes small two-colour pictures through an H.264 encoder and decoder from one provider and
 * checks size, timestamps, colours, picture reuse and failure reports. An encode or decode call
 * answers at once whether the work was taken, and the result comes later through a callback posted
 * to the fixture's io_context. The tests therefore queue work, then turn that io_context with
 * runUntil while the callbacks append to a local vector. In the tests that decode real samples,
 * encoding finishes first, because the decoder is made from the first encoded sample.
 */
#include "Platform/Codec/LibavH264Codec.h"
#include "Platform/Errors/PlatformError.h"
#include "Platform/Media/PixelOperations.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <vector>

namespace orvina::platform {
namespace {

// Both are multiples of the 16-pixel H.264 macroblock, and the colour edge at x = 64 falls between
// two macroblocks.
constexpr std::int32_t kWidth = 128;
constexpr std::int32_t kHeight = 96;

// Left half red, right half blue, opaque.
PixelBuffer halves() {
  MutablePixelBuffer picture(PixelFormat::bgra, kWidth, kHeight);
  auto plane = picture.plane(0);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Rows are bytesPerRow apart, which may be more than kWidth * 4, so the offset must not be
      // worked out from the width. Blue comes first in memory: x = 63 gets 0, 0, 255, 255 and x =
      // 64 gets 255, 0, 0, 255.
      auto* p = plane.data + y * plane.bytesPerRow + x * 4;
      const bool left = x < kWidth / 2;
      p[0] = left ? 0 : 255;
      p[1] = 0;
      p[2] = left ? 255 : 0;
      p[3] = 255;
    }
  }
  return std::move(picture).freeze();
}

// The same picture as the camera's own video-range NV12, which the encoder takes without a copy.
PixelBuffer halvesNv12() {
  const auto bgra = halves();
  MutablePixelBuffer picture(PixelFormat::nv12VideoRange, kWidth, kHeight);
  // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and cannot be
  // used in a function that returns a picture.
  EXPECT_TRUE(pixel_ops::bgraToNv12(bgra.plane(0), picture.plane(0), picture.plane(1)));
  return std::move(picture).freeze();
}

// The colour at (x, y) of a decoded picture, as BGRA.
std::array<std::uint8_t, 4> bgraAt(const PixelBuffer& picture, std::int32_t x, std::int32_t y) {
  MutablePixelBuffer bgra(PixelFormat::bgra, picture.width(), picture.height());
  EXPECT_TRUE(pixel_ops::renderPacked(picture, {0, 0, picture.width(), picture.height()}, bgra.plane(0),
                                      pixel_ops::PackedOrder::bgra));
  const auto plane = bgra.plane(0);
  std::array<std::uint8_t, 4> pixel{};
  // Four bytes per pixel: (32, 48) starts 48 rows and 128 bytes into the plane.
  std::copy_n(plane.data + y * plane.bytesPerRow + x * 4, 4, pixel.begin());
  return pixel;
}

// The codec works on its own threads and posts to `io`; these run it until `count` results came.
class LibavH264CodecTest : public ::testing::Test {
 protected:
  // Gives up after 100 turns of at most 100 ms, about ten seconds, without failing by itself, so
  // the caller has to check the size afterwards. One turn runs at most one handler.
  template <class Result>
  void runUntil(const std::vector<Result>& results, std::size_t count) {
    // Without the guard the io_context would run out of work while the codec threads are still
    // busy, and the turns would be used up without waiting.
    auto guard = boost::asio::make_work_guard(io);
    for (int turn = 0; turn < 100 && results.size() < count; ++turn) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(100));
    }
  }

  void roundTrip(const PixelBuffer& picture) {
    auto encoder = codecs.makeEncoder({.width = kWidth, .height = kHeight}, io.get_executor());
    std::vector<std::optional<EncodedH264Sample>> samples;
    for (int i = 0; i < 4; ++i) {
      // Frame 0 has to be a key frame anyway; frame 3 shows that a request is honoured in the
      // middle of a stream.
      const bool forceKeyFrame = i == 0 || i == 3;
      auto done = [&samples](std::optional<EncodedH264Sample> sample) { samples.push_back(std::move(sample)); };
      // Frame 2 is stamped 1'000'000 + 2 * 33'333 = 1'066'666, the value looked for after both
      // encoding and decoding.
      ASSERT_TRUE(encoder->encode(picture, 1'000'000 + i * 33'333, forceKeyFrame, done));
    }
    runUntil(samples, 4);
    ASSERT_EQ(samples.size(), 4u);
    for (const auto& sample : samples) ASSERT_TRUE(sample && !sample->bytes.empty());
    EXPECT_TRUE(samples[0]->keyFrame);
    EXPECT_FALSE(samples[1]->keyFrame);
    EXPECT_TRUE(samples[3]->keyFrame);  // an IDR on request, inside the group of pictures
    EXPECT_EQ(samples[2]->presentationMicroseconds, 1'066'666);

    // Has to come before the loop below, which moves the samples away.
    auto decoder = codecs.makeDecoder(*samples[0], io.get_executor());
    std::vector<std::optional<DecodedH264Frame>> frames;
    for (auto& sample : samples) {
      auto done = [&frames](std::optional<DecodedH264Frame> frame) { frames.push_back(std::move(frame)); };
      ASSERT_TRUE(decoder->decode(std::move(*sample), done));
    }
    runUntil(frames, 4);
    ASSERT_EQ(frames.size(), 4u);  // nothing held back
    // The decoder's own picture as the uplink takes it: video-range NV12, no colour conversion.
    for (const auto& frame : frames) {
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->frame.format(), PixelFormat::nv12VideoRange);
      EXPECT_EQ(frame->frame.width(), kWidth);
      EXPECT_EQ(frame->frame.height(), kHeight);
    }
    EXPECT_EQ(frames[2]->presentationMicroseconds, 1'066'666);
    // Samples at x = 32 and x = 96 on row 48, both 32 pixels from the colour edge, so that blur
    // there does not count. The wide bounds leave room for lossy coding and the conversion between
    // YUV and BGR.
    const auto left = bgraAt(frames[3]->frame, kWidth / 4, kHeight / 2);
    const auto right = bgraAt(frames[3]->frame, 3 * kWidth / 4, kHeight / 2);
    EXPECT_GT(left[2], 200);
    EXPECT_LT(left[0], 60);
    EXPECT_GT(right[0], 200);
    EXPECT_LT(right[2], 60);
  }

  boost::asio::io_context io;
  LibavH264CodecProvider codecs;
};

TEST_F(LibavH264CodecTest, RoundTripKeepsGeometryTimeAndPicture) {
  struct Case {
    const char* name;
    PixelBuffer picture;
  };
  for (const auto& [name, picture] : {Case{"BGRA", halves()}, Case{"NV12 video range", halvesNv12()}}) {
    SCOPED_TRACE(name);
    roundTrip(picture);
  }
}

// Decoded pictures come from a pool: one a receiver still holds is never written again, and one it
// has let go of is reused.
TEST_F(LibavH264CodecTest, ReusesOnlyDecodedPicturesNobodyHolds) {
  auto encoder = codecs.makeEncoder({.width = kWidth, .height = kHeight}, io.get_executor());
  std::vector<std::optional<EncodedH264Sample>> samples;
  const auto red = halves();
  MutablePixelBuffer grey(PixelFormat::bgra, kWidth, kHeight);
  auto greyPlane = grey.plane(0);
  // Sets all four channels and the row padding to 128. The red channel then stays well below 200,
  // so the first picture would fail the check for red if grey were written over it.
  std::fill(greyPlane.data, greyPlane.data + greyPlane.bytesPerRow * kHeight, 128);
  const auto other = std::move(grey).freeze();
  for (int i = 0; i < 6; ++i) {
    auto done = [&samples](std::optional<EncodedH264Sample> sample) { samples.push_back(std::move(sample)); };
    ASSERT_TRUE(encoder->encode(i == 0 ? red : other, i * 33'333, i == 0, done));
    runUntil(samples, std::size_t(i + 1));
  }
  ASSERT_EQ(samples.size(), 6u);
  auto decoder = codecs.makeDecoder(*samples[0], io.get_executor());
  std::vector<std::optional<DecodedH264Frame>> frames;
  // Addresses only: they are compared after their pictures are let go of, never read through.
  std::vector<const std::uint8_t*> memory;
  for (auto& sample : samples) {
    ASSERT_TRUE(sample);
    auto done = [&frames](std::optional<DecodedH264Frame> frame) { frames.push_back(std::move(frame)); };
    ASSERT_TRUE(decoder->decode(std::move(*sample), done));
    // The new address is not in `memory` yet, so its size plus one is the number of frames due.
    // Waiting here makes sure a picture is let go of before the next one is decoded.
    runUntil(frames, memory.size() + 1);
    ASSERT_TRUE(frames.back());
    memory.push_back(frames.back()->frame.plane(0).data);
    // The first picture stays with its receiver; the others are let go of at once.
    if (frames.size() > 1) frames.back().reset();
  }
  EXPECT_GT(bgraAt(frames[0]->frame, kWidth / 4, kHeight / 2)[2], 200);  // still red
  for (std::size_t i = 1; i < memory.size(); ++i) EXPECT_NE(memory[i], memory[0]);
  // The expected addresses run A, B, B, B, B, B: A stays with frames[0], and B is free again
  // before each later decode.
  EXPECT_EQ(memory[2], memory[1]);
  EXPECT_EQ(memory[5], memory[1]);
}

// An unusable size makes makeEncoder throw, while an unusable picture makes encode return false.
// One picture has the wrong size in a usable format, the other the right size in a planar format.
TEST_F(LibavH264CodecTest, RefusesWhatItCannotEncode) {
  EXPECT_THROW(codecs.makeEncoder({.width = 127, .height = 96}, io.get_executor()), PlatformError);
  auto encoder = codecs.makeEncoder({.width = kWidth, .height = kHeight}, io.get_executor());
  const auto other = MutablePixelBuffer(PixelFormat::bgra, 64, 48).freeze();
  const auto planar = MutablePixelBuffer(PixelFormat::i420, kWidth, kHeight).freeze();
  auto never = [](std::optional<EncodedH264Sample>) { ADD_FAILURE() << "completed"; };
  EXPECT_FALSE(encoder->encode(other, 0, true, never));
  EXPECT_FALSE(encoder->encode(planar, 0, true, never));
}

TEST_F(LibavH264CodecTest, CorruptInputCompletesWithAFailure) {
  // Even an empty sample gives a decoder, so bad data shows only when it is decoded.
  auto decoder = codecs.makeDecoder({}, io.get_executor());
  std::vector<std::optional<DecodedH264Frame>> frames;
  auto done = [&frames](std::optional<DecodedH264Frame> frame) { frames.push_back(std::move(frame)); };
  // 64 equal bytes hold no H.264 start code. The call still accepts them, and the failure arrives
  // as an empty optional.
  ASSERT_TRUE(decoder->decode({std::vector<std::uint8_t>(64, 0x5a), 0, false}, done));
  runUntil(frames, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0]);
}

}  // namespace
}  // namespace orvina::platform
