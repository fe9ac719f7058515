/*
 * Checks rotation, colour conversion and cropping on pictures of a few pixels. Each test fills a
 * source, freezes it, runs one operation into a mutable destination and reads single pixels back,
 * so that a wrong position or swapped channels show up as a wrong value.
 */
#include "Platform/Media/PixelOperations.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvina::platform {
namespace {

// A w x h BGRA picture, black with one marker pixel at (x, y).
PixelBuffer bgraWithMarker(std::int32_t w, std::int32_t h, std::int32_t x, std::int32_t y) {
  MutablePixelBuffer picture(PixelFormat::bgra, w, h);
  auto plane = picture.plane(0);
  auto* pixel = plane.data + y * plane.bytesPerRow + x * 4;
  // The bytes are in the order blue, green, red, alpha. Red is 250, and the rotation test looks
  // for it at index 2.
  pixel[0] = 10, pixel[1] = 20, pixel[2] = 250, pixel[3] = 255;
  return std::move(picture).freeze();
}

// The pointer leads into the picture's memory, so the picture must stay alive while it is used.
// Rows are found through bytesPerRow, which may exceed four bytes times the width.
const std::uint8_t* bgraAt(const PixelBuffer& picture, std::int32_t x, std::int32_t y) {
  return picture.plane(0).data + y * picture.plane(0).bytesPerRow + x * 4;
}

TEST(PixelOperationsTest, QuarterTurnsMoveTheTopLeftCornerClockwise) {
  // Turning clockwise moves the corner (0, 0) of a picture w wide and h high to (h - 1, 0), then
  // (w - 1, h - 1), then (0, w - 1). For 4x2 that gives (1, 0), (3, 1) and (0, 3).
  struct Case {
    QuarterTurns turns;
    std::int32_t x, y;
  };
  // A 4 x 2 picture; its top-left pixel after the turn.
  const Case cases[] = {{QuarterTurns::one, 1, 0}, {QuarterTurns::two, 3, 1}, {QuarterTurns::three, 0, 3}};
  const auto source = bgraWithMarker(4, 2, 0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.turns));
    // An odd number of quarter turns swaps width and height, so the destination must be 2x4.
    const bool sideways = int(c.turns) % 2 == 1;
    MutablePixelBuffer turned(PixelFormat::bgra, sideways ? 2 : 4, sideways ? 4 : 2);
    ASSERT_TRUE(pixel_ops::rotateBgra(source.plane(0), c.turns, turned.plane(0)));
    const auto result = std::move(turned).freeze();
    EXPECT_EQ(bgraAt(result, c.x, c.y)[2], 250);
  }
}

TEST(PixelOperationsTest, Nv12TurnKeepsLumaAndChromaTogether) {
  MutablePixelBuffer source(PixelFormat::nv12VideoRange, 4, 2);
  source.plane(0).data[0] = 200;  // top-left luma
  source.plane(1).data[0] = 90;   // its Cb
  source.plane(1).data[1] = 240;  // its Cr
  const auto frozen = std::move(source).freeze();
  MutablePixelBuffer turned(PixelFormat::nv12VideoRange, 2, 4);
  ASSERT_EQ(pixel_ops::rotateNv12(frozen.plane(0), frozen.plane(1), QuarterTurns::one, turned.plane(0),
                                  turned.plane(1)),
            pixel_ops::Nv12Result::ok);
  const auto result = std::move(turned).freeze();
  EXPECT_EQ(result.plane(0).data[1], 200) << "top-left goes to top-right";
  // The turned picture is one chroma pair wide, so the pair that was on the left is now at the
  // top, still at offset 0, although its luma sample moved one column to the right.
  EXPECT_EQ(result.plane(1).data[0], 90);
  EXPECT_EQ(result.plane(1).data[1], 240) << "the pair is not swapped";
}

TEST(PixelOperationsTest, BgraAndNv12ConvertBothWays) {
  MutablePixelBuffer bgra(PixelFormat::bgra, 4, 4);
  for (int i = 0; i < 16; ++i) {
    auto* pixel = bgra.plane(0).data + i * 4;
    // All pixels have the same colour, so averaging chroma over 2x2 blocks loses nothing and what
    // remains is rounding.
    pixel[0] = 40, pixel[1] = 160, pixel[2] = 220, pixel[3] = 255;
  }
  const auto source = std::move(bgra).freeze();
  MutablePixelBuffer nv12(PixelFormat::nv12VideoRange, 4, 4);
  ASSERT_TRUE(pixel_ops::bgraToNv12(source.plane(0), nv12.plane(0), nv12.plane(1)));
  const auto middle = std::move(nv12).freeze();
  MutablePixelBuffer back(PixelFormat::bgra, 4, 4);
  ASSERT_TRUE(pixel_ops::nv12ToBgra(middle.plane(0), middle.plane(1), false, back.plane(0)));
  const auto result = std::move(back).freeze();
  // Compares blue, green and red of the first pixel and leaves out alpha, which NV12 does not
  // carry.
  for (int channel = 0; channel < 3; ++channel) {
    EXPECT_NEAR(result.plane(0).data[channel], source.plane(0).data[channel], 4) << channel;
  }
}

TEST(PixelOperationsTest, RefusesCropsOutsideTheSource) {
  const auto source = bgraWithMarker(8, 8, 0, 0);
  MutablePixelBuffer destination(PixelFormat::bgra, 4, 4);
  // The crop is given as x, y, width and height. Starting at 6 it would end at column 10 of 8,
  // while the last crop below ends exactly at the edge, 4 + 4 = 8, and is accepted.
  EXPECT_FALSE(pixel_ops::scaleBgra(source.plane(0), {6, 0, 4, 4}, destination.plane(0)));
  EXPECT_FALSE(pixel_ops::scaleBgra(source.plane(0), {-2, 0, 4, 4}, destination.plane(0)));
  EXPECT_TRUE(pixel_ops::scaleBgra(source.plane(0), {4, 4, 4, 4}, destination.plane(0)));
}

}  // namespace
}  // namespace orvina::platform
