/*
 * Checks how a quality level turns a baseline into an uplink and a downlink format, using a table
 * of sizes tried in both orientations. The uplink keeps the baseline's bitrates and lowers its
 * frame rate with the level. The downlink changes in size, stays at 24 fps and carries no
 * bitrates. A second test covers the downlink's maximum size, the range of raw levels and sizes
 * with a zero side.
 */
#include "QuvaSDK/Stream/QualityVideoFormat.h"

#include <gtest/gtest.h>

namespace quva {
namespace {

using L = RealtimeQualityLevel;

RealtimeVideoFormat baseline(std::int64_t width, std::int64_t height) {
  RealtimeVideoFormat f;
  f.width = width;
  f.height = height;
  f.fps = 30;
  f.minimumBitrate = 400;
  f.maximumBitrate = 2000;
  f.encoderPreference = RealtimeVideoEncoderPreference::maintainFramerate;
  return f;
}

struct FormatRow {
  std::int64_t width, height;
  L level;
  std::int64_t upWidth, upHeight, upFps;
  std::int64_t downWidth, downHeight;
};

TEST(QualityVideoFormatTest, LevelsScaleLandscapeAndPortraitBaselines) {
  // At l3, 1920x1080 scales by 0.75 to 1440x810. The downlink uses that, but the uplink goes down
  // to 1408x792, still 16:9 and with both sides divisible by 4.
  const FormatRow rows[] = {
      {1920, 1080, L::l1, 1920, 1080, 30, 1920, 1080}, {1920, 1080, L::l2, 1728, 972, 24, 1728, 972},
      {1920, 1080, L::l3, 1408, 792, 24, 1440, 810},   {1920, 1080, L::l4, 1152, 648, 20, 1152, 648},
      {1920, 1080, L::l5, 960, 540, 16, 960, 540},     {1280, 720, L::l3, 960, 540, 24, 960, 540},
      {640, 360, L::l2, 640, 360, 24, 576, 324},       {640, 360, L::l3, 640, 360, 24, 480, 270},
      {640, 360, L::l4, 640, 360, 20, 416, 234},       {640, 360, L::l5, 640, 360, 16, 416, 234},
      {480, 270, L::l1, 480, 272, 30, 480, 270},       {480, 270, L::l3, 480, 272, 24, 416, 234},
      {320, 240, L::l5, 320, 240, 16, 320, 240},
  };
  for (const auto& row : rows) {
    for (const bool portrait : {false, true}) {
      SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) + " l" +
                   std::to_string(rawValue(row.level)) + (portrait ? " portrait" : ""));
      const auto base = portrait ? baseline(row.height, row.width) : baseline(row.width, row.height);
      const auto up = QualityVideoFormat::uplink(base, row.level, 200000);
      const auto down = QualityVideoFormat::downlink(base, row.level);
      // Rows are written for landscape, so a portrait result is swapped back before it is
      // compared.
      EXPECT_EQ(portrait ? std::pair(up.height, up.width) : std::pair(up.width, up.height),
                std::pair(row.upWidth, row.upHeight));
      EXPECT_EQ(up.fps, row.upFps);
      EXPECT_EQ(up.minimumBitrate, 400);
      EXPECT_EQ(up.maximumBitrate, 2000);
      EXPECT_EQ(portrait ? std::pair(down.height, down.width) : std::pair(down.width, down.height),
                std::pair(row.downWidth, row.downHeight));
      EXPECT_EQ(down.fps, 24);
      EXPECT_FALSE(down.minimumBitrate);
      EXPECT_FALSE(down.maximumBitrate);
      EXPECT_EQ(down.encoderPreference, RealtimeVideoEncoderPreference::maintainFramerate);
    }
  }
}

TEST(QualityVideoFormatTest, DownlinkMaximumLevelsAndDegenerateSizes) {
  const auto maximum = QualityVideoFormat::resolveDownlinkMaximumSize({640, 360}, L::l4);
  // A height of 240 at 16:9 is 426.67 wide. The table's 416x234 is the largest exact 16:9 size
  // with even sides that fits within it.
  EXPECT_NEAR(maximum.width, 426.6667, 0.001);
  EXPECT_DOUBLE_EQ(maximum.height, 240);

  EXPECT_FALSE(realtimeQualityLevelFromRawValue(0));
  // Raw levels run from 1 to 5, and a number outside gives no level instead of the nearest one.
  EXPECT_FALSE(realtimeQualityLevelFromRawValue(6));
  EXPECT_EQ(realtimeQualityLevelFromRawValue(5), L::l5);

  // A zero side has nothing to scale (no division by a zero pixel count).
  EXPECT_EQ(QualityVideoFormat::scaledSize({0, 360}, 0.5, 4, 200000), (RealtimeSize{0, 360}));
  EXPECT_EQ(QualityVideoFormat::scaledSize({640, 0}, 0.5, 2, 0), (RealtimeSize{640, 0}));
}

}  // namespace
}  // namespace quva
