/*
 * Checks the realtime value types on their own, with no network or event loop: validation order
 * and messages, raw-value parsing, equality, text trimming, media time arithmetic and track
 * metadata. Each test builds its values directly and compares the results with literals.
 */
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <gtest/gtest.h>

namespace quva {
namespace {

TEST(RealtimeVideoFormatTest, ValidatesInOrder) {
  constexpr auto kSize =
      "Realtime video width and height must be positive even numbers, and fps must be greater than zero";
  struct Case {
    const char* name;
    RealtimeVideoFormat format;
    const char* message;  // none: valid
  };
  // Fixes the encoder preference, which plays no part in these cases; `{}` for a bitrate means
  // that bound is not set.
  const auto format = [](std::int64_t w, std::int64_t h, std::int64_t fps, std::optional<std::int64_t> minimum,
                         std::optional<std::int64_t> maximum) {
    return RealtimeVideoFormat{w, h, fps, minimum, maximum, RealtimeVideoEncoderPreference::automatic};
  };
  // Rows with two faults pin the order: width 3 with a minimum of -1 must report the size. The
  // bounds differ too: a minimum of 0 is valid, a maximum of 0 is not, and equal bounds pass.
  const Case cases[] = {
      {"1080p without bitrates", format(1920, 1080, 30, {}, {}), nullptr},
      {"odd width", format(1921, 1080, 30, {}, {}), kSize},
      {"zero width", format(0, 1080, 30, {}, {}), kSize},
      {"zero fps", format(1920, 1080, 0, {}, {}), kSize},
      {"size reported before bitrate", format(3, 1080, 30, -1, {}), kSize},
      {"minimum zero", format(1920, 1080, 30, 0, {}), nullptr},
      {"negative minimum", format(1920, 1080, 30, -1, {}), "Minimum bitrate must not be negative"},
      {"zero maximum", format(1920, 1080, 30, {}, 0), "Maximum bitrate must be greater than zero"},
      {"minimum above maximum", format(1920, 1080, 30, 800, 400), "Minimum bitrate must not exceed maximum bitrate"},
      {"equal bounds", format(1920, 1080, 30, 400, 400), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.format.validate();
      // Reached only when validate() did not throw, so a row that expects a message fails here.
      EXPECT_EQ(c.message, nullptr);
    } catch (const QuvaError& error) {
      ASSERT_NE(c.message, nullptr) << error.message();
      EXPECT_EQ(error.code(), QuvaErrorCode::invalidConfiguration);
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST(RealtimeModelTest, DescribesTheModelAndItsSizes) {
  EXPECT_EQ(realtimeModelFromRawValue("q2.1"), RealtimeModel::q2_1);
  // Raw values match exactly: neither case nor surrounding space is forgiven.
  EXPECT_FALSE(realtimeModelFromRawValue("Q2.1"));
  EXPECT_FALSE(realtimeModelFromRawValue(" q2.1"));
  const auto& model = traits(RealtimeModel::q2_1);
  EXPECT_EQ(model.displayName, "Q2.1");
  ASSERT_EQ(model.supportedVideoFormats.size(), 5u);
  EXPECT_EQ(model.supportedVideoFormats[4].width, 1536);
  EXPECT_EQ(model.defaultCameraVideoFormat.encoderPreference, RealtimeVideoEncoderPreference::maintainFramerate);
  EXPECT_EQ(size(RealtimeCameraPreset::resolution1152x1536), (RealtimeSize{1152, 1536}));
  EXPECT_EQ(realtimeNetworkQualityLevelFromRawValue("VeryBad"), RealtimeNetworkQualityLevel::veryBad);
  EXPECT_EQ(rawValue(RealtimeConnectionState::disconnecting), "Disconnecting");
  EXPECT_FALSE(realtimeConnectionStateFromRawValue("idle"));
}

TEST(RealtimeStateTest, FailureReasonsCompareEveryErrorField) {
  // Only the HTTP status varies, so the inequality below must come from that one field inside the
  // nested error.
  const auto state = [](std::optional<int> status) {
    return RealtimeState{RealtimeConnectionState::idle, "s1", std::nullopt,
                         RealtimeReason::failure(QuvaError(QuvaErrorCode::apiError, "x", 7, status))};
  };
  EXPECT_EQ(state(500), state(500));
  EXPECT_NE(state(500), state(502));
  EXPECT_NE(RealtimeReason::normal(), RealtimeReason::orientationChanged());
}

TEST(RealtimeContextTest, TrimsTextsAndDropsABlankReference) {
  // Blank text is treated differently by field: the prompt becomes an empty string, while the
  // reference becomes absent.
  const RealtimeContext context(" \n ", std::string_view("  \t"));
  EXPECT_EQ(context.prompt(), "");
  EXPECT_FALSE(context.referencePath());
  EXPECT_EQ(RealtimeContext(" cat ", std::string_view(" https://x/y.png\n")).referencePath(), "https://x/y.png");
}

TEST(RealtimeMediaFrameTest, AudioDurationUsesTheSampleRateAsTimescale) {
  // 960 samples at 48000 per second last 0.02 s, which equals 20/1000 although the timescales
  // differ.
  RealtimeMediaFrame frame{"stream", false, RealtimeAudioFrame{{}, 48000, 1, 960, MediaTime(5, 1000)}};
  EXPECT_EQ(frame.duration(), MediaTime(20, 1000));
  EXPECT_EQ(frame.presentationTimeStamp(), MediaTime(5, 1000));
  // A rate of 2^32 does not fit a 32-bit timescale, so the duration is invalid rather than cut
  // down to a wrong value.
  EXPECT_FALSE((RealtimeAudioFrame{{}, std::int64_t(1) << 32, 1, 960, {}}).duration().isValid());
}

TEST(RealtimeVideoTrackTest, MetadataChangesUnderItsLock) {
  RealtimeVideoTrack track("t1", std::nullopt, CameraPosition::front);
  track.updateMetadata([](RealtimeVideoTrack::Metadata& metadata) {
    metadata.device = CameraDevice{"cam", "Cam", true, CameraPosition::back};
  });
  // The track keeps the position it was built with; the new device's own position, back, does not
  // replace it.
  EXPECT_EQ(track.position(), CameraPosition::front);
  EXPECT_EQ(track.device()->id, "cam");
}

}  // namespace
}  // namespace quva
