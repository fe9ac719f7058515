/*
 * Checks when sessions close, who is told and how many may be open, on a clock that moves only
 * when a test advances it. The idle limit can so be met to the second without waiting. Idle
 * sessions are closed both by `expireIdle` and by a lookup or heartbeat that comes too late. A
 * closed session stays known with its reason but no longer counts against the cap.
 */
#include "QuvaEmulator/SessionRegistry.h"

#include "Platform/Async/ManualClock.h"

#include <gtest/gtest.h>

namespace orvina::emulator {
namespace {

using namespace std::chrono_literals;

class SessionRegistryTest : public ::testing::Test {
 protected:
  // Declared before `registry`, which is constructed from it; members are built in this order.
  platform::ManualClock clock{platform::Clock::TimePoint{}, platform::Clock::WallTime{}};
  SessionRegistry registry{clock};
};

TEST_F(SessionRegistryTest, HeartbeatsKeepASessionOpenAndThirtyIdleSecondsCloseIt) {
  const auto session = registry.create().value();
  EXPECT_FALSE(session.id.empty());
  EXPECT_NE(session.userAccount, session.botAccount);

  clock.advance(29s);
  ASSERT_TRUE(registry.heartbeat(session.id)->active);
  // 58 seconds after the creation but only 29 after the heartbeat, so the session must still be
  // open.
  clock.advance(29s);
  EXPECT_TRUE(registry.find(session.id)->active) << "the heartbeat restarted the idle time";

  // Now exactly 30 seconds have passed since the last heartbeat, and that already counts as idle.
  // No `expireIdle` runs here: the late heartbeat itself has to find the session closed.
  clock.advance(1s);
  const auto closed = registry.heartbeat(session.id);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->active);
  EXPECT_EQ(closed->closeReason, SessionRegistry::kIdleCloseReason);
  clock.advance(1s);
  EXPECT_FALSE(registry.heartbeat(session.id)->active) << "a heartbeat never reopens a closed session";
}

TEST_F(SessionRegistryTest, EveryCloseIsToldOnceWhetherIdleOrAsked) {
  std::vector<std::string> closed;
  registry.setClosedListener([&closed](const std::string& id) { closed.push_back(id); });
  const auto idle = registry.create().value();
  clock.advance(10s);
  const auto asked = registry.create().value();
  // The first session is now 30 seconds idle and the second, made 10 seconds later, only 20, so
  // `expireIdle` may close just the first.
  clock.advance(20s);
  registry.expireIdle();
  EXPECT_EQ(closed, std::vector<std::string>{idle.id});
  registry.close(asked.id);
  // Neither a second close nor an expiry long afterwards may tell the listener again.
  registry.close(asked.id);
  clock.advance(60s);
  registry.expireIdle();
  EXPECT_EQ(closed, (std::vector<std::string>{idle.id, asked.id}));
}

TEST_F(SessionRegistryTest, ClosingKeepsTheSessionKnownWithTheClientsReason) {
  const auto session = registry.create().value();
  EXPECT_TRUE(registry.close(session.id));
  const auto closed = registry.find(session.id);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->active);
  EXPECT_EQ(closed->closeReason, SessionRegistry::kClientCloseReason);
  EXPECT_FALSE(registry.close("unknown"));
  EXPECT_FALSE(registry.heartbeat("unknown"));
}

TEST_F(SessionRegistryTest, AtMostTheCapAreOpenAtOnce) {
  SessionRegistry capped(clock, 2);
  const auto first = capped.create().value();
  // This session's id is not kept, but it still takes the second of the two places.
  ASSERT_TRUE(capped.create());
  EXPECT_EQ(capped.create(), std::nullopt);
  capped.close(first.id);
  EXPECT_TRUE(capped.create()) << "a closed session frees its place";
  EXPECT_EQ(capped.create(), std::nullopt);
}

}  // namespace
}  // namespace orvina::emulator
