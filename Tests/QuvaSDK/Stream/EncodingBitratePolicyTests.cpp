/*
 * Checks how a video format becomes a bitrate range and what then reaches the encoder.
 * EncodingBitratePolicy turns pixel count and frame rate into a curve value and fills in bitrates
 * the format leaves out. EncodingController applies that result, adds rules of its own and passes
 * the configuration to a fake RTC manager, which records it. The tests compare the stages row by
 * row, then confirm that refused formats cause no call on the fake.
 */
#include "QuvaSDK/Stream/EncodingBitratePolicy.h"

#include "QuvaSDK/Stream/StreamErrorMessages.h"
#include "Support/FakeRtcManager.h"
#include "Support/QuvaErrorExpectations.h"

#include "Platform/Async/ManualClock.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quva {
namespace {

using testing::expectQuvaError;

// Bitrates left out stay unset, which is what makes the policy derive them.
RealtimeVideoFormat format(std::int64_t width, std::int64_t height, std::int64_t fps,
                           std::optional<std::int64_t> minimum = std::nullopt,
                           std::optional<std::int64_t> maximum = std::nullopt) {
  RealtimeVideoFormat f;
  f.width = width;
  f.height = height;
  f.fps = fps;
  f.minimumBitrate = minimum;
  f.maximumBitrate = maximum;
  f.encoderPreference = RealtimeVideoEncoderPreference::maintainQuality;
  return f;
}

// The resolved maximum is 60% of the curve, rounded, with a floor of 100: 4593.1 gives 2756, while
// 80 gives 48 and is raised to 100. The encoder minimum is 500 or the resolved maximum, whichever
// is smaller, hence 480 for 640x360 at 15.
struct BitrateRow {
  std::int64_t width, height, fps;
  double curve;
  std::int64_t resolvedMaximum;
  std::int64_t encoderMinimum;
};

class EncodingTest : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  orvina::platform::ManualClock clock_;
  // Declared before controller_, whose initialiser uses it.
  std::shared_ptr<testing::FakeRtcManager> rtc_ =
      std::make_shared<testing::FakeRtcManager>(io_.get_executor(), clock_, clock_);
  EncodingController controller_{rtc_};
};

TEST_F(EncodingTest, CurveResolveAndEncoderFollowTheReferenceTables) {
  const BitrateRow rows[] = {
      {1920, 1080, 30, 6300, 3780, 500}, {1920, 1080, 24, 5444, 3266, 500}, {1728, 972, 24, 4593.1, 2756, 500},
      {1280, 720, 30, 3420, 2052, 500},  {960, 540, 16, 1505.6, 903, 500},   {640, 360, 24, 1040, 624, 500},
      {640, 360, 15, 800, 480, 480},     {320, 240, 30, 615.4, 369, 369},    {160, 90, 10, 80, 100, 100},
      {1920, 1080, 60, 6500, 3900, 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) + "@" + std::to_string(row.fps));
    // The table keeps at most one decimal, so the tolerance is just above the largest rounding
    // error of 0.05.
    EXPECT_NEAR(EncodingBitratePolicy::resolveMaximumBitrate(double(row.width * row.height), double(row.fps)),
                row.curve, 0.06);
    const auto f = format(row.width, row.height, row.fps);
    EXPECT_EQ(EncodingBitratePolicy::resolve(f), (EncodingBitratePolicy::Range{100, row.resolvedMaximum}));
    if (row.width % 4 != 0 || row.height % 4 != 0) continue;  // 160x90: the encoder takes multiples of 4 only
    controller_.configure(f);
    const auto encoding = rtc_->encoding();
    ASSERT_TRUE(encoding);
    EXPECT_EQ(*encoding, (VideoEncodingConfiguration{row.width, row.height, row.fps, row.encoderMinimum,
                                                     row.resolvedMaximum, EncoderPreference::maintainQuality}));
  }
}

TEST_F(EncodingTest, GivenBitratesPassAndRefusalsReachNoEncoder) {
  EXPECT_EQ(EncodingBitratePolicy::resolve(format(640, 360, 24, 300, 900)), (EncodingBitratePolicy::Range{300, 900}));
  // Only the minimum is given: it replaces the usual 500, while the maximum still comes from the
  // curve, 1040 * 0.6 = 624.
  controller_.configure(format(640, 360, 24, 300));
  EXPECT_EQ(rtc_->encoding()->minimumBitrate, 300);
  EXPECT_EQ(rtc_->encoding()->maximumBitrate, 624);
  // Forgets the successful call above, so the empty list checked at the end speaks for the
  // refusals alone.
  rtc_->clearCalls();

  struct Refusal {
    RealtimeVideoFormat format;
    std::string_view message;
  };
  // The first row is valid as given and fails once the maximum defaults to 624. The third has 2^80
  // pixels, more than 64 bits can hold.
  const Refusal refusals[] = {
      {format(640, 360, 24, 2000), stream_errors::minimumAboveMaximumAfterDefaults},
      {format(1922, 1080, 30), stream_errors::uplinkSizeNotMultipleOf4},
      {format(std::int64_t(1) << 40, std::int64_t(1) << 40, 30), stream_errors::bitrateOutOfRange},
      // Format validation comes first and names the rule itself.
      {format(640, 360, 24, 800, 600), "Minimum bitrate must not exceed maximum bitrate"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.message);
    expectQuvaError([&] { controller_.configure(refusal.format); }, QuvaErrorCode::invalidConfiguration,
                    refusal.message);
  }
  EXPECT_TRUE(rtc_->calls().empty());
  // The policy alone accepts this width, so the multiple-of-4 rule belongs to the controller.
  EXPECT_NO_THROW(EncodingBitratePolicy::resolve(format(1922, 1080, 30)));
}

}  // namespace
}  // namespace quva
