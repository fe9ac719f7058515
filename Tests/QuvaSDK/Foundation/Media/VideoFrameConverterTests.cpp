/*
 * Checks the conversion of decoded pictures into packed output frames: crop to the output's
 * aspect, scale, turn, and wrap the result with a timestamp. Small synthetic pictures with one
 * marked corner show where pixels end up, and sources with padded rows show that strides are
 * respected. Refusals are matched by code and message, and the last test covers the reuse of
 * output buffers between calls.
 */
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Media/VideoFrameConverter.h"
#include "Support/QuvaErrorExpectations.h"

#include <gtest/gtest.h>

#include <functional>

namespace quva {
namespace {

using orvina::platform::PixelFormat;
using orvina::platform::PlaneLayout;

// An NV12 picture with `rowBytes` per row in both planes: luma `luma` everywhere except a marker
// value of 250 in the top-left 2 x 2 block, neutral chroma.
PixelBuffer nv12Source(std::int32_t w, std::int32_t h, std::int64_t rowBytes, std::uint8_t luma = 100,
                       PixelFormat format = PixelFormat::nv12VideoRange) {
  // Luma rows come first and chroma follows at `rowBytes * h`, with half the rows rounded up. A 7
  // by 4 picture with 8-byte rows has 32 bytes of luma and 16 of chroma. Padding stays at 128,
  // unlike the luma value.
  std::vector<std::uint8_t> bytes(std::size_t(rowBytes * h + rowBytes * ((h + 1) / 2)), 128);
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) bytes[std::size_t(y * rowBytes + x)] = (x < 2 && y < 2) ? 250 : luma;
  }
  return PixelBuffer::wrap(format, w, h, ByteBuffer(std::move(bytes)),
                           {{0, rowBytes, w, h}, {rowBytes * h, rowBytes, (w + 1) / 2, (h + 1) / 2}});
}

// A BGRA picture, grey with a red top-left pixel.
PixelBuffer bgraSource(std::int32_t w, std::int32_t h) {
  // The fill covers alpha too. In BGRA order the third byte is red, so tests look for the marker
  // at offset 2 of a pixel.
  std::vector<std::uint8_t> bytes(std::size_t(w) * std::size_t(h) * 4, 90);
  bytes[0] = 0, bytes[1] = 0, bytes[2] = 255, bytes[3] = 255;
  return PixelBuffer::wrap(PixelFormat::bgra, w, h, ByteBuffer(std::move(bytes)), {{0, w * 4, w, h}});
}

// The crop is the largest area with the output's aspect, with size and origin rounded down to even
// numbers. For 1920x1080 to 720x1280 the width is 1080 * 720 / 1280 = 607.5, so 606, and the left
// edge (1920 - 606) / 2 = 657 becomes 656. The extreme 4x100 case would round to no height and
// gets 2 rows instead. With equal aspects the source is kept whole, even at an odd 1001.
TEST(CenterCropTest, KeepsTheOutputAspectAroundTheCentre) {
  struct Case {
    std::int64_t sw, sh, tw, th;
    CropRect crop;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720, {0, 0, 1920, 1080}},
      {1920, 1080, 720, 1280, {656, 0, 606, 1080}},
      {1080, 1920, 1920, 1080, {0, 656, 1080, 606}},
      {1920, 1080, 1728, 972, {0, 0, 1920, 1080}},
      {4, 100, 100, 4, {0, 48, 4, 2}},
      {1001, 1001, 2, 2, {0, 0, 1001, 1001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th);
    EXPECT_EQ(centerCrop(c.sw, c.sh, c.tw, c.th), c.crop);
  }
}

TEST(VideoFrameConverterTest, ScalesNv12IntoOnePackedBuffer) {
  VideoFrameConverter converter;
  const auto frame = converter.convert(nv12Source(1920, 1080, 1920), 1280, 720, VideoRotation::rotation0, 4242);
  EXPECT_EQ(frame.format(), (VideoFormat{1280, 720, VideoPixelFormat::nv12}));
  EXPECT_EQ(frame.timestampUs(), 4242);
  EXPECT_EQ(frame.rotation(), VideoRotation::rotation0);
  ASSERT_EQ(frame.planes().size(), 2u);
  const auto& luma = frame.planes()[0];
  const auto& chroma = frame.planes()[1];
  EXPECT_EQ(luma.data().size(), 1280u * 720 * 3 / 2);
  // Both planes must be views of one allocation: luma takes 1280 * 720 = 921600 bytes, and chroma
  // starts there with half as many.
  EXPECT_TRUE(luma.data().sharesStorageWith(chroma.data()));
  EXPECT_EQ((std::array{luma.stride(), luma.byteOffset(), luma.byteLength()}), (std::array<std::int64_t, 3>{1280, 0, 921600}));
  EXPECT_EQ((std::array{chroma.stride(), chroma.byteOffset(), chroma.byteLength()}),
            (std::array<std::int64_t, 3>{1280, 921600, 460800}));
  EXPECT_EQ(luma.bytes()[640 + 360 * 1280], 100) << "a flat area keeps its value";
  EXPECT_GT(luma.bytes()[0], 150) << "the marker corner stays bright";
}

// The source rows are 1408 bytes and the output rows 1280, so the 128 padding bytes must be
// dropped row by row. Copying the plane as one block would shift each row after the first.
TEST(VideoFrameConverterTest, SameSizeCopiesRowsWithoutResampling) {
  VideoFrameConverter converter;
  const auto source = nv12Source(1280, 720, 1408);
  const auto frame = converter.convert(source, 1280, 720, VideoRotation::rotation0, 0);
  const auto luma = frame.planes()[0].bytes();
  for (std::int64_t y = 0; y < 720; y += 7) {
    ASSERT_EQ(std::memcmp(luma.data() + y * 1280, source.plane(0).data + y * 1408, 1280), 0) << y;
  }
}

// The requested size is the size after turning, so a 1280x720 source fills 720x1280 without crop
// or scaling, and the marker keeps its exact value of 250. The turn is clockwise: the old top-left
// lands at index 719, the end of the first row, and the old bottom-left at index 0.
TEST(VideoFrameConverterTest, TurnedNv12HasTheRequestedSize) {
  VideoFrameConverter converter;
  const auto frame = converter.convert(nv12Source(1280, 720, 1280), 720, 1280, VideoRotation::rotation90, 7);
  EXPECT_EQ(frame.format(), (VideoFormat{720, 1280, VideoPixelFormat::nv12}));
  EXPECT_EQ(frame.planes()[0].stride(), 720);
  EXPECT_EQ(frame.planes()[1].byteOffset(), 720 * 1280);
  const auto luma = frame.planes()[0].bytes();
  EXPECT_EQ(luma[719], 250) << "the top-left marker turned to the top-right";
  EXPECT_EQ(luma[0], 100);
}

TEST(VideoFrameConverterTest, TurnedBgraHasTheRequestedSize) {
  VideoFrameConverter converter;
  const auto frame = converter.convert(bgraSource(1280, 720), 720, 1280, VideoRotation::rotation90, 7);
  EXPECT_EQ(frame.format(), (VideoFormat{720, 1280, VideoPixelFormat::bgra}));
  ASSERT_EQ(frame.planes().size(), 1u);
  EXPECT_EQ(frame.planes()[0].stride(), 720 * 4);
  const auto pixels = frame.planes()[0].bytes();
  // Red of the last pixel in the first row, where the clockwise turn puts the marked corner.
  EXPECT_EQ(pixels[719 * 4 + 2], 255);
  EXPECT_EQ(pixels[2], 90);
}

TEST(VideoFrameConverterTest, RefusesWhatItCannotConvert) {
  VideoFrameConverter converter;
  NV12VideoFrameConverter nv12Only;
  const auto i420 = PixelBuffer::wrap(PixelFormat::i420, 4, 4, ByteBuffer(std::vector<std::uint8_t>(24)),
                                      {{0, 4, 4, 4}, {16, 2, 2, 2}, {20, 2, 2, 2}});
  // Both malformed pictures have buffers large enough for their planes, so the refusal comes from
  // the layout alone: here a luma plane of 6 for a picture of 8, below rows of 4 bytes for 8
  // samples.
  const auto narrowLuma = PixelBuffer::wrap(PixelFormat::nv12VideoRange, 8, 4, ByteBuffer(std::vector<std::uint8_t>(64)),
                                            {{0, 8, 6, 4}, {32, 8, 4, 2}});
  const auto shortRows = PixelBuffer::wrap(PixelFormat::nv12VideoRange, 8, 4, ByteBuffer(std::vector<std::uint8_t>(64)),
                                           {{0, 4, 8, 4}, {32, 8, 4, 2}});
  const auto media = QuvaErrorCode::mediaError;
  struct Case {
    const char* name;
    std::function<void()> convert;
    QuvaErrorCode code;
    const char* message;
  };
  // The cases separate wrong format, wrong dimensions and wrong row layout, each with its own
  // message. The last one has a picture that passes, full-range NV12 included, so that the
  // negative timestamp is what fails; its code is therefore `invalidConfiguration` and not
  // `mediaError`.
  const Case cases[] = {
      {"planar 4:2:0", [&] { converter.convert(i420, 4, 4, VideoRotation::rotation0, 0); }, media,
       "Video decoder returned a non-NV12 frame"},
      {"BGRA into the NV12-only converter",
       [&] { nv12Only.convert(bgraSource(4, 4), 4, 4, VideoRotation::rotation0, 0); }, media,
       "Video decoder returned a non-NV12 frame"},
      {"odd source width", [&] { converter.convert(nv12Source(7, 4, 8), 4, 4, VideoRotation::rotation0, 0); },
       media, "Decoded NV12 video dimensions are invalid"},
      {"odd output height", [&] { converter.convert(nv12Source(8, 4, 8), 4, 3, VideoRotation::rotation0, 0); },
       media, "Decoded NV12 video dimensions are invalid"},
      {"luma plane narrower than the picture",
       [&] { converter.convert(narrowLuma, 4, 4, VideoRotation::rotation0, 0); }, media,
       "Decoded NV12 video dimensions are invalid"},
      {"rows shorter than the picture", [&] { converter.convert(shortRows, 4, 4, VideoRotation::rotation0, 0); },
       media, "Decoded NV12 video plane layout is invalid"},
      {"odd BGRA output", [&] { converter.convert(bgraSource(5, 5), 4, 3, VideoRotation::rotation0, 0); }, media,
       "Invalid BGRA video dimensions or buffer layout"},
      {"negative timestamp",
       [&] { nv12Only.convert(nv12Source(8, 4, 8, 100, PixelFormat::nv12FullRange), 4, 2, VideoRotation::rotation0, -1); },
       QuvaErrorCode::invalidConfiguration, "Video frame timestamp must be non-negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expectQuvaError(c.convert, c.code, c.message);
  }
}

TEST(VideoFrameConverterTest, ReusesOutputBuffersOnceFramesAreGone) {
  VideoFrameConverter converter;
  const auto source = nv12Source(640, 480, 640);
  for (int i = 0; i < 20; ++i) {
    // The frame dies at the end of each round, which is what frees its buffer for the next one.
    // Keeping the frames alive would force new allocations. Scaling and turning need separate
    // buffers within one call, hence two in total after twenty rounds.
    const auto frame = converter.convert(source, 320, 240, VideoRotation::rotation90, i);
    EXPECT_EQ(frame.format().width, 320);
  }
  EXPECT_EQ(converter.bufferAllocationCount(), 2u) << "one scaled and one turned buffer, reused";
}

}  // namespace
}  // namespace quva
