#include "Platform/MediaProbe/MediaDimensions.h"

#include "Platform/Errors/PlatformError.h"
#include "Support/EncodedMedia.h"

#include <gtest/gtest.h>

#include <fstream>

namespace orvina::platform::media_probe {
namespace {

using testing::ImageKind;

TEST(MediaDimensionsTest, ReadsTheSizeOfEveryImageFormatItKnows) {
  struct Case {
    const char* name;
    ImageKind kind;
  };
  const Case cases[] = {{"jpeg", ImageKind::jpeg},           {"png", ImageKind::png},
                        {"gif", ImageKind::gif},             {"bmp", ImageKind::bmp},
                        {"webp lossy", ImageKind::webpLossy}, {"webp lossless", ImageKind::webpLossless},
                        {"webp with alpha", ImageKind::webpAlpha}};
  for (const auto& c : cases) {
    const auto bytes = testing::encodedImage(c.kind, 37, 21);
    EXPECT_EQ(readImageSize(bytes), (PixelSize{37, 21})) << c.name;
    // A header cut short is no size, never a read past the end.
    for (const std::size_t cut : {std::size_t{1}, std::size_t{9}, std::size_t{20}}) {
      const auto size = readImageSize(std::string_view(bytes).substr(0, cut));
      EXPECT_TRUE(!size || *size == (PixelSize{37, 21})) << c.name << " cut at " << cut;
    }
  }
  EXPECT_EQ(readImageSize("not an image"), std::nullopt);
  EXPECT_EQ(readImageSize(""), std::nullopt);
}

TEST(MediaDimensionsTest, ReadsImageAndVideoFiles) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / "media-dimensions";
  std::filesystem::create_directories(folder);
  const auto image = folder / "picture.png";
  std::ofstream(image, std::ios::binary) << testing::encodedImage(ImageKind::png, 64, 48);
  EXPECT_EQ(readImageFileSize(image), (PixelSize{64, 48}));
  EXPECT_EQ(readImageFileSize(folder / "missing.png"), std::nullopt);

  testing::writeVideo(folder / "clip.mp4", 64, 48);
  EXPECT_EQ(readVideoFileSize(folder / "clip.mp4"), (PixelSize{64, 48}));
  testing::writeVideo(folder / "turned.mp4", 64, 48, 90);
  EXPECT_EQ(readVideoFileSize(folder / "turned.mp4"), (PixelSize{48, 64}));
  // An image is a media file without a video stream to speak of only when libavformat says so; a
  // file that is not media at all cannot be opened.
  std::ofstream(folder / "text.mp4") << "plain text";
  EXPECT_THROW(readVideoFileSize(folder / "text.mp4"), PlatformError);
}

}  // namespace
}  // namespace orvina::platform::media_probe
