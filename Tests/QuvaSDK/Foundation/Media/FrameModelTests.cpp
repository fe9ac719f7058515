/*
 * Checks the value types for video frames and cameras: which input they refuse, which error wins
 * when several apply, and what makes two values equal. Planes are built first and handed to a
 * frame, so range and stride errors come from the plane, and timestamp and plane count errors from
 * the frame. The enum and camera tests check conversions from outside values, where unknown input
 * gives an empty result.
 */
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Media/CameraDevices.h"
#include "QuvaSDK/Foundation/Media/VideoFrame.h"
#include "Support/QuvaErrorExpectations.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace quva {
namespace {

// The content is uniform, so two calls with one size give separate buffers with equal bytes, which
// the frame equality test needs.
ByteBuffer bytes(std::size_t size) { return ByteBuffer(std::vector<std::uint8_t>(size, 1)); }

void expectInvalid(const std::function<void()>& build, std::string_view message) {
  testing::expectQuvaError(build, QuvaErrorCode::invalidConfiguration, message);
}

// A plane needs at least one byte inside its buffer, so an offset equal to the size is refused, as
// is 40 + 61 = 101 in a buffer of 100. With the largest 64-bit length a plain sum would overflow,
// and the range must still be refused. If range and stride are both wrong, the range is reported.
TEST(VideoFramePlaneTest, RefusesRangesAndStridesAsSpecified) {
  constexpr auto kRange = "Video frame plane range is invalid";
  constexpr auto kStride = "Video frame plane stride must be a positive integer";
  struct Case {
    const char* name;
    std::size_t size;
    std::int64_t stride, offset;
    std::optional<std::int64_t> length;
    const char* message;
  };
  const Case cases[] = {
      {"empty buffer", 0, 1, 0, std::nullopt, kRange},
      {"offset at the end", 100, 1, 100, std::nullopt, kRange},
      {"negative offset", 100, 1, -1, std::nullopt, kRange},
      {"zero length", 100, 1, 0, 0, kRange},
      {"length past the end", 100, 1, 40, 61, kRange},
      {"offset plus length overflows", 100, 1, 40, std::numeric_limits<std::int64_t>::max(), kRange},
      {"stride zero", 100, 0, 0, std::nullopt, kStride},
      {"range wins over stride", 100, 0, 100, std::nullopt, kRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectInvalid([&] { VideoFramePlane(bytes(c.size), c.stride, c.offset, c.length); }, c.message);
  }
  // Without a length the plane reaches to the end of the buffer: 100 - 40 = 60 bytes. The stride
  // of 10 plays no part in that.
  const VideoFramePlane rest(bytes(100), 10, 40);
  EXPECT_EQ(rest.byteLength(), 60);
  EXPECT_EQ(rest.bytes().size(), 60u);
}

TEST(VideoFrameTest, ValidatesTimestampBeforePlanes) {
  // Both the timestamp and the empty plane list are wrong here, which fixes the order of the
  // checks. The next call has a valid timestamp, so the missing planes show.
  expectInvalid([] { VideoFrame({2, 2, VideoPixelFormat::nv12}, -1, VideoRotation::rotation0, {}); },
                "Video frame timestamp must be non-negative");
  expectInvalid([] { VideoFrame({2, 2, VideoPixelFormat::nv12}, 0, VideoRotation::rotation0, {}); },
                "Video frame must contain at least one plane");
  const VideoFrame frame({2, 2, VideoPixelFormat::bgra}, 0, VideoRotation::rotation0, {VideoFramePlane(bytes(16), 8, 0)});
  EXPECT_EQ(frame.planes().size(), 1u);
  // Equal bytes in different buffers make equal frames; a reuse identity tells them apart.
  EXPECT_EQ(frame, VideoFrame({2, 2, VideoPixelFormat::bgra}, 0, VideoRotation::rotation0,
                              {VideoFramePlane(bytes(16), 8, 0)}));
  EXPECT_NE(frame, VideoFrame({2, 2, VideoPixelFormat::bgra}, 0, VideoRotation::rotation0,
                              {VideoFramePlane(bytes(16), 8, 0)}, "8A1F..."));
}

// Matching is exact and case-sensitive, so "NV12", "Fit" and "Front" give nothing. The loop sends
// each listed pixel format to its raw value and back, which catches a format added to the list
// without its conversion.
TEST(FrameModelEnumsTest, ConvertFromTheirWireValuesExactly) {
  EXPECT_EQ(videoRotationFromDegrees(270), VideoRotation::rotation270);
  EXPECT_FALSE(videoRotationFromDegrees(45));
  EXPECT_EQ(videoPixelFormatFromRawValue("nv12"), VideoPixelFormat::nv12);
  EXPECT_FALSE(videoPixelFormatFromRawValue("NV12"));
  for (auto format : kAllVideoPixelFormats) EXPECT_EQ(videoPixelFormatFromRawValue(rawValue(format)), format);
  EXPECT_EQ(videoContentModeFromRawValue("fill"), VideoContentMode::fill);
  EXPECT_FALSE(videoContentModeFromRawValue("Fit"));
  EXPECT_EQ(cameraPositionFromRawValue("unspecified"), CameraPosition::unspecified);
  EXPECT_FALSE(cameraPositionFromRawValue("Front"));
  EXPECT_FALSE(cameraPositionFromRawValue(""));
}

// Order, identifiers, names and default flags carry over, while the position is derived from the
// kind: a built-in camera counts as front, an external one as unspecified. The name takes part in
// equality, so a renamed device differs from its old value.
TEST(CameraDevicesTest, MapsPlatformCamerasInOrder) {
  using orvina::platform::CameraKind;
  const auto devices = cameraDevices({{"v4l2:usb-1", "Integrated", false, CameraKind::builtIn},
                                      {"v4l2:usb-2", "Desk cam", false, CameraKind::external},
                                      {"synthetic-camera", "Synthetic", true, CameraKind::synthetic}});
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0], (CameraDevice{"v4l2:usb-1", "Integrated", false, CameraPosition::front}));
  EXPECT_EQ(devices[1].position, CameraPosition::unspecified);
  EXPECT_TRUE(devices[2].isDefault);
  EXPECT_NE(devices[0], (CameraDevice{"v4l2:usb-1", "Renamed", false, CameraPosition::front}));
}

}  // namespace
}  // namespace quva
