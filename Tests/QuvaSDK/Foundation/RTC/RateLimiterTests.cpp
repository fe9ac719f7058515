/*
 * Tests a limiter that bounds packets and bytes over a rolling second. The caller passes the time
 * in nanoseconds, so no clock is needed; delayBefore() asks and record() then books the packet.
 */
#include "QuvaSDK/Foundation/RTC/RateLimiter.h"

#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include <gtest/gtest.h>

namespace quva {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;

TEST(RateLimiterTest, CountsPacketsAndBytesInARollingSecond) {
  struct Case {
    const char* name;
    std::size_t packetBytes;
    std::size_t admitted;  // packets admitted at once within one second
  };
  // The first case meets the packet limit, the second the budget of 29000 bytes: 36 * 800 = 28800
  // fits, 37 * 800 = 29600 does not.
  const Case cases[] = {{"small packets: 58 per second", 10, 58}, {"800-byte packets: 36 per second", 800, 36}};
  for (const auto& c : cases) {
    RateLimiter limiter;
    const std::uint64_t start = 5 * kSecond;
    for (std::size_t i = 0; i < c.admitted; ++i) {
      ASSERT_FALSE(limiter.delayBefore(c.packetBytes, start + i).has_value()) << c.name << " " << i;
      limiter.record(start + i, c.packetBytes);
    }
    const auto delay = limiter.delayBefore(c.packetBytes, start + c.admitted);
    ASSERT_TRUE(delay.has_value()) << c.name;
    // With 58 packets booked from start on, the question comes at start + 58, so 1'000'000'000 -
    // 58 = 999'999'942 ns remain.
    EXPECT_EQ(delay->count(), static_cast<long>(kSecond - c.admitted)) << c.name;  // until the first leaves
  }
}

TEST(RateLimiterTest, EntryLeavesTheWindowAtExactlyOneSecond) {
  RateLimiter limiter;
  // Fills the whole byte budget, so even 1 more byte has to wait.
  limiter.record(0, 29000);
  EXPECT_TRUE(limiter.delayBefore(1, kSecond - 1).has_value());
  EXPECT_FALSE(limiter.delayBefore(1, kSecond).has_value());
}

TEST(RateLimiterTest, PacketAboveTheByteBudgetFailsInsteadOfWaitingForever) {
  RateLimiter limiter;
  EXPECT_FALSE(limiter.delayBefore(29000, 0).has_value());
  try {
    limiter.delayBefore(29001, 0);
    ADD_FAILURE();
  } catch (const QuvaError& error) {
    EXPECT_EQ(error.code(), QuvaErrorCode::rtcError);
  }
}

}  // namespace
}  // namespace quva
