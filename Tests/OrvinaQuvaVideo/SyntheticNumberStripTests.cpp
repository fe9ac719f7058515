// The synthetic camera's number strip read back from the frame channel's RGBA packets, at the sizes
// the session produces, with the brightness inverted as the emulator's generated frames have it.

#include "OrvinaQuvaVideo/Frames/FramePacket.h"
#include "OrvinaQuvaVideo/Support/NumberStrip.h"
#include "Platform/Media/SyntheticCamera.h"

#include <gtest/gtest.h>

namespace orvina::testing {
namespace {

// Draws numbered NV12 pictures, sends them through one reused packet builder and takes each packet
// apart by hand, so that the strip reader gets the pixels with the geometry of the packet's own
// header. A uniform picture, given to the reader directly, must yield no number.
platform::PixelBuffer cameraFrame(std::uint64_t index, bool inverted) {
  platform::MutablePixelBuffer picture(platform::PixelFormat::nv12VideoRange, 1920, 1080);
  platform::drawSyntheticCameraFrame(picture, index);
  if (inverted) {
    const auto luma = picture.plane(0);
    for (std::int32_t row = 0; row < luma.height; ++row) {
      // Rows are stepped by bytesPerRow, which may exceed the width. Only plane 0 is flipped (16
      // becomes 239); chroma stays.
      for (std::int32_t x = 0; x < luma.width; ++x) luma.data[row * luma.bytesPerRow + x] ^= 0xFF;
    }
  }
  return std::move(picture).freeze();
}

TEST(SyntheticNumberStripTest, ReadsTheFrameNumberAtEverySizeOfTheChannel) {
  video::FramePacketBuilder builder;
  for (const std::uint64_t index : {0ull, 1ull, 0xBEEFull, 0x1FFFFull}) {
    for (const bool inverted : {false, true}) {
      for (const std::optional<std::int32_t> edge : {std::optional<std::int32_t>(), std::optional<std::int32_t>(1728),
                                                     std::optional<std::int32_t>(384)}) {
        const auto packet = builder.build(cameraFrame(index, inverted), json::OrderedJson::object(), edge);
        ASSERT_TRUE(packet);
        // Little-endian length of the JSON, which starts at byte 8: 2C 01 00 00 gives 300, so
        // pixels start at 308. The cast keeps a top byte of 0x80 or more out of int's sign bit.
        const std::uint32_t headerLength = (*packet)[0] | (*packet)[1] << 8 | (*packet)[2] << 16 | std::uint32_t((*packet)[3]) << 24;
        const auto header = nlohmann::json::parse(packet->begin() + 8, packet->begin() + 8 + headerLength);
        const std::int32_t width = header.at("width");
        // The strip carries the low 16 bits: 0x1FFFF reads back as 0xFFFF.
        EXPECT_EQ(readNumberStrip(packet->data() + 8 + headerLength, width, header.at("height"), header.at("stride")),
                  std::uint32_t(index & 0xFFFF))
            << index << " inverted " << inverted << " width " << width;
      }
    }
  }
}

TEST(SyntheticNumberStripTest, APlainPictureHasNoNumber) {
  std::vector<std::uint8_t> grey(64 * 36 * 4, 90);
  EXPECT_FALSE(readNumberStrip(grey.data(), 64, 36, 64 * 4));
}

}  // namespace
}  // namespace orvina::testing
