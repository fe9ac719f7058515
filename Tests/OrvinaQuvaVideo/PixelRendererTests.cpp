/*
 * Checks how a source picture, or none, becomes a frame of the renderer's fixed size, and how a
 * frame becomes a JPEG preview. Rendered frames are judged by comparing a few pixels with the
 * background colour, previews by the size stored in the JPEG itself. A returned buffer counts
 * against the renderer's limit for as long as it is held, so the lifetime of results matters.
 */
#include "OrvinaQuvaVideo/Benchmark/FrameBenchmark.h"
#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "OrvinaQuvaVideo/Render/NativePixelRenderer.h"
#include "Platform/Text/Text.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

namespace orvina::video {
namespace {

using platform::MutablePixelBuffer;
using platform::PixelBuffer;
using platform::PixelFormat;

// Written out by hand, so a change to the renderer's own background constants fails here.
constexpr std::array<std::uint8_t, 4> kBackground = {33, 20, 24, 255};  // B, G, R, A

// Reads four bytes per pixel from plane 0, so it suits BGRA frames only. Rows are found by
// bytesPerRow, which may be more than width * 4.
std::array<std::uint8_t, 4> pixelAt(const PixelBuffer& frame, int x, int y) {
  const auto plane = frame.plane(0);
  const auto* p = plane.data + y * plane.bytesPerRow + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

PixelBuffer solid(PixelFormat format, std::int32_t width, std::int32_t height) {
  MutablePixelBuffer picture(format, width, height);
  for (int i = 0; i < picture.planeCount(); ++i) {
    auto plane = picture.plane(i);
    // White in BGRA; light grey in NV12.
    std::fill(plane.data, plane.data + plane.bytesPerRow * plane.height, std::uint8_t(i == 0 ? 235 : 128));
  }
  return std::move(picture).freeze();
}

// The width and height in a baseline JPEG's frame header.
std::optional<std::pair<int, int>> jpegSize(const std::vector<std::uint8_t>& jpeg) {
  // Starts after the two-byte start marker. A segment's length counts its own two bytes but not
  // the marker's two, hence the step of 2 + length: a first segment of length 16 moves i from 2 to
  // 20.
  for (std::size_t i = 2; i + 9 < jpeg.size();) {
    if (jpeg[i] != 0xFF) return std::nullopt;
    const std::uint8_t marker = jpeg[i + 1];
    const std::size_t length = std::size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (marker == 0xC0 || marker == 0xC2) {
      // The height is stored before the width, both with the high byte first: 01 68 is 1 * 256 +
      // 104 = 360.
      return std::pair{int(jpeg[i + 7]) << 8 | jpeg[i + 8], int(jpeg[i + 5]) << 8 | jpeg[i + 6]};
    }
    i += 2 + length;
  }
  return std::nullopt;
}

TEST(NativePixelRendererTest, AFrameOfTheOutputSizePassesThroughUntouched) {
  NativePixelRenderer renderer(64, 36);
  const auto frame = solid(PixelFormat::nv12VideoRange, 64, 36);
  // Shared pixels mean no copy and no conversion: the result is still NV12, while a drawn frame is
  // BGRA.
  EXPECT_TRUE(renderer.render(frame, true).sharesPixelsWith(frame));
}

TEST(NativePixelRendererTest, WithoutASourceEveryPixelHasTheBackgroundColour) {
  NativePixelRenderer renderer(40, 30);
  const auto privacy = renderer.render(std::nullopt, true);
  ASSERT_EQ(privacy.format(), PixelFormat::bgra);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) ASSERT_EQ(pixelAt(privacy, x, y), kBackground) << x << "," << y;
  }
}

// Covering 108 x 192 with 128 x 72 scales by 192 / 72 to about 341 columns and cuts the sides.
// Fitting scales by 108 / 128 to about 61 rows, which leaves some 65 above and below. The 64 x 48
// source fits 160 x 90 as 120 x 90, with 20 columns free on each side.
TEST(NativePixelRendererTest, CoverCutsTwoEdgesAndFitShowsTheBackgroundAtTwoEdges) {
  struct Case {
    const char* name;
    PixelFormat format;
    std::int32_t sourceWidth, sourceHeight, width, height;
    bool cover;
    bool backgroundAtSides;   // left and right columns
    bool backgroundAtTopAndBottom;
  };
  const std::vector<Case> cases = {
      {"16:9 covering 9:16 fills everything", PixelFormat::nv12VideoRange, 128, 72, 108, 192, true, false, false},
      {"16:9 fitted into 9:16 leaves bands above and below", PixelFormat::bgra, 128, 72, 108, 192, false, false, true},
      {"4:3 fitted into 16:9 leaves bands left and right", PixelFormat::nv12FullRange, 64, 48, 160, 90, false, true,
       false},
      {"an exact 1.5x fit shows no background", PixelFormat::nv12VideoRange, 128, 72, 192, 108, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NativePixelRenderer renderer(c.width, c.height);
    const auto out = renderer.render(solid(c.format, c.sourceWidth, c.sourceHeight), c.cover);
    ASSERT_EQ(out.width(), c.width);
    ASSERT_EQ(out.height(), c.height);
    EXPECT_EQ(pixelAt(out, c.width / 2, c.height / 2) == kBackground, false);
    // The middle of each edge is sampled, since a corner is background with either kind of band
    // and could not tell them apart.
    EXPECT_EQ(pixelAt(out, 0, c.height / 2) == kBackground, c.backgroundAtSides);
    EXPECT_EQ(pixelAt(out, c.width - 1, c.height / 2) == kBackground, c.backgroundAtSides);
    EXPECT_EQ(pixelAt(out, c.width / 2, 0) == kBackground, c.backgroundAtTopAndBottom);
    EXPECT_EQ(pixelAt(out, c.width / 2, c.height - 1) == kBackground, c.backgroundAtTopAndBottom);
  }
}

TEST(NativePixelRendererTest, ANinthBufferHeldAtOnceIsRefused) {
  NativePixelRenderer renderer(32, 32);
  std::vector<PixelBuffer> held;
  // The vector keeps every result alive; a dropped one would give its place back and the limit
  // would not be reached.
  for (std::size_t i = 0; i < NativePixelRenderer::kMaximumLiveBuffers; ++i) held.push_back(renderer.render(std::nullopt, true));
  try {
    renderer.render(std::nullopt, true);
    ADD_FAILURE() << "a ninth buffer was handed out";
  } catch (const NativeVideoFailure& failure) {
    EXPECT_EQ(failure.kind(), NativeVideoError::frameFailed);
  }
  // Letting go of one buffer is enough to render again, so a refusal does not spoil the renderer.
  held.pop_back();
  EXPECT_NO_THROW(renderer.render(std::nullopt, true));
}

TEST(NativePixelRendererTest, PreviewsAreJpegDataUrlsOfAtMost640Pixels) {
  struct Case {
    const char* name;
    PixelBuffer frame;
    std::pair<int, int> size;
  };
  const std::vector<Case> cases = {
      {"full HD shrinks to 640 x 360", benchmarkPattern(1920, 1080), {640, 360}},
      {"portrait NV12", solid(PixelFormat::nv12VideoRange, 720, 1280), {360, 640}},
      {"small frames keep their size", benchmarkPattern(320, 240), {320, 240}},
  };
  const std::string prefix = "data:image/jpeg;base64,";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string preview = NativePixelRenderer::preview(c.frame);
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the text begins with the prefix.
    ASSERT_EQ(preview.rfind(prefix, 0), 0u);
    const auto jpeg = text::base64Decode(std::string_view(preview).substr(prefix.size()));
    ASSERT_TRUE(jpeg);
    // The longer side decides the scale: 720 x 1280 is halved to 360 x 640, and 320 x 240 is
    // within the limit and keeps its size.
    EXPECT_EQ(jpegSize(*jpeg), c.size);
  }
}

}  // namespace
}  // namespace orvina::video
