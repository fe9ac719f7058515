/*
 * Tests the loop that sleeps for ten seconds, sends a heartbeat for its user and sleeps again.
 * Messages are read from the fake RTC manager, while the clock's sleeper count shows whether a
 * loop is still alive, which missing messages alone could not prove.
 */
#include "QuvaSDK/Stream/RoomHeartbeat.h"

#include "StreamTestSupport.h"
#include "Support/ScopedLogCapture.h"

namespace quva {
namespace {

using namespace std::chrono_literals;

class RoomHeartbeatTest : public testing::StreamFixture {
 protected:
  // Returns the user of each queued message in order and checks on the way that it is a heartbeat,
  // reports failures and has no key, so that queued heartbeats do not replace one another.
  std::vector<std::string> heartbeatUsers() const {
    std::vector<std::string> users;
    for (const auto& message : rtc_->enqueuedMessages()) {
      const auto json = orvina::json::parse(message.text);
      EXPECT_EQ(orvina::json::stringMember(*json, "event"), "heartbeat");
      EXPECT_TRUE(message.reportFailure);
      EXPECT_FALSE(message.key);
      users.push_back(orvina::json::stringMember(*json, "user_id").value_or("?"));
    }
    return users;
  }

  // Held by pointer so that a test can destroy it before the fixture ends.
  std::unique_ptr<RoomHeartbeat> heartbeat_ =
      std::make_unique<RoomHeartbeat>(rtc_, io_.get_executor(), RoomHeartbeatSleeper::live(clock_));
};

TEST_F(RoomHeartbeatTest, FirstHeartbeatLeavesAfterOnePeriodThenEveryPeriod) {
  joinFake();
  heartbeat_->start("user-1");
  poll();
  // Nothing at 9999 ms, the first heartbeat at 10000 ms and the second at 20000 ms.
  advance(9999ms);
  EXPECT_TRUE(heartbeatUsers().empty());
  advance(1ms);
  EXPECT_EQ(heartbeatUsers(), std::vector<std::string>{"user-1"});
  advance(10s);
  EXPECT_EQ(heartbeatUsers(), (std::vector<std::string>{"user-1", "user-1"}));
}

TEST_F(RoomHeartbeatTest, StopWithinThePeriodSendsNothing) {
  joinFake();
  heartbeat_->start("user-1");
  advance(5s);
  heartbeat_->stop();
  advance(30s);
  EXPECT_TRUE(heartbeatUsers().empty());
  // The sleep itself must end, not just the sending after it.
  EXPECT_EQ(clock_.sleeperCount(), 0u);
}

TEST_F(RoomHeartbeatTest, RestartKeepsOneLoopWithTheNewUser) {
  joinFake();
  heartbeat_->start("user-1");
  advance(5s);
  heartbeat_->start("user-2");
  poll();
  EXPECT_EQ(clock_.sleeperCount(), 1u);
  // At 10 s the first loop would have sent for user-1. The restart at 5 s begins a new full
  // period, so user-2 is first heard at 15 s.
  advance(5s);
  EXPECT_TRUE(heartbeatUsers().empty());
  advance(5s);
  EXPECT_EQ(heartbeatUsers(), std::vector<std::string>{"user-2"});
}

TEST_F(RoomHeartbeatTest, FailingSendIsLoggedOncePerPeriodAndTheLoopGoesOn) {
  testing::ScopedLogCapture log(QuvaLoggerOption::business, QuvaEnvironment::global);
  heartbeat_->start("user-1");  // not joined: every send fails
  poll();
  advance(10s);
  advance(10s);
  const auto texts = log.sink->texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0],
            "[Quva][Room] 发送 RTC 房间心跳失败 (Failed to Send RTC Room Heartbeat)\n"
            "[Quva][Room] └─ Reason: RTC room is not joined");
  // Asleep again for a third period after two failures.
  EXPECT_EQ(clock_.sleeperCount(), 1u);
}

TEST_F(RoomHeartbeatTest, DestroyingTheHeartbeatEndsItsLoop) {
  joinFake();
  heartbeat_->start("user-1");
  advance(5s);
  // No stop() comes first: the destructor has to end the sleeping loop.
  heartbeat_.reset();
  advance(30s);
  EXPECT_TRUE(heartbeatUsers().empty());
  EXPECT_EQ(clock_.sleeperCount(), 0u);
}

}  // namespace
}  // namespace quva
