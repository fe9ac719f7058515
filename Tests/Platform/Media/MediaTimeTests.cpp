/*
 * Checks that MediaTime compares, adds and converts fractions of a second without rounding them
 * through floating point, and that results which cannot be represented come back invalid instead
 * of wrapping.
 */
#include "Platform/Media/MediaTime.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvina::platform {
namespace {

TEST(MediaTimeTest, ComparesExactlyAcrossTimescales) {
  EXPECT_EQ(MediaTime(1, 3), MediaTime(2, 6));
  // Multiplied out, 333333 * 3 = 999999 is just below 1000000, and 333334 * 3 = 1000002 is just
  // above.
  EXPECT_LT(MediaTime(333333, 1'000'000), MediaTime(1, 3));
  EXPECT_GT(MediaTime(333334, 1'000'000), MediaTime(1, 3));
  // Products beyond 64 bits still compare exactly.
  constexpr auto kBig = std::numeric_limits<std::int64_t>::max();
  EXPECT_LT(MediaTime(kBig - 1, 1'000'000'000), MediaTime(kBig, 1'000'000'000));
  EXPECT_LT(MediaTime(1, 1, 0), MediaTime(0, 1, 1)) << "epochs order first";
  EXPECT_EQ(MediaTime::invalid(), MediaTime());
  // An invalid time compares greater than even the largest value here, so sorting puts it last.
  EXPECT_GT(MediaTime::invalid(), MediaTime(kBig, 1));
}

TEST(MediaTimeTest, AddsExactlyOnTheCommonTimescale) {
  // On the common timescale 1/3 becomes 16000/48000, and one more unit gives 16001.
  const auto sum = MediaTime(1, 3) + MediaTime(1, 48'000);
  EXPECT_EQ(sum.timescale(), 48'000);
  EXPECT_EQ(sum.value(), 16'001);
  EXPECT_EQ(MediaTime(5, 10) - MediaTime(1, 4), MediaTime(1, 4));
  EXPECT_FALSE((MediaTime(1, 1) + MediaTime::invalid()).isValid());
  EXPECT_FALSE((MediaTime(1, 1, 0) + MediaTime(1, 1, 1)).isValid());
  EXPECT_FALSE((MediaTime(std::numeric_limits<std::int64_t>::max(), 1) + MediaTime(1, 1)).isValid());
  // One timescale: kept as it is, with the same overflow check.
  const auto step = MediaTime(140, 1000) - MediaTime(100, 1000);
  EXPECT_EQ(step.value(), 40);
  EXPECT_EQ(step.timescale(), 1000);
  // Subtracting one from the smallest 64-bit value would wrap around to a large positive time.
  EXPECT_FALSE((MediaTime(std::numeric_limits<std::int64_t>::min(), 1) - MediaTime(1, 1)).isValid());
  EXPECT_FALSE((MediaTime(1, 1000, 0) - MediaTime(1, 1000, 1)).isValid());
  EXPECT_LT(MediaTime(-5, 1000), MediaTime(3, 1000));
}

TEST(MediaTimeTest, ConvertsScaleTowardZero) {
  // The exact result is 666666.67. Rounding down would turn the negative one into -666667, while
  // cutting toward zero keeps both signs symmetric.
  EXPECT_EQ(MediaTime(2, 3).convertScale(1'000'000).value(), 666'666);
  EXPECT_EQ(MediaTime(-2, 3).convertScale(1'000'000).value(), -666'666);
  EXPECT_FALSE(MediaTime(std::numeric_limits<std::int64_t>::max(), 1).convertScale(1000).isValid());
  EXPECT_FALSE(MediaTime(1, 1).convertScale(0).isValid());
  EXPECT_EQ(MediaTime::fromSeconds(0.5, 1'000'000'000), MediaTime(1, 2));
  // 1e300 seconds lie far outside the 64-bit range, so the conversion is refused.
  EXPECT_FALSE(MediaTime::fromSeconds(1e300, 1'000'000'000).isValid());
}

}  // namespace
}  // namespace orvina::platform
