/*
 * Tests a scripted RTC manager: its log of calls and sent messages, held operations, scripted
 * failures and listener delivery. Its operations are awaited on the fixture's io_context, so a
 * test starts them, runs the queue and then inspects the outcomes. Messages can be sent only while
 * a room is joined.
 */
#include "Support/FakeRtcManager.h"

#include "Platform/Async/ManualClock.h"
#include "Support/AsyncTestSupport.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quva {
namespace {

using orvina::testing::runUntilIdle;
using orvina::testing::start;
using quva::testing::FakeRtcManager;

class FakeRtcManagerTest : public ::testing::Test {
 protected:
  // initialize() is started first, so it is ahead of the join when the queue runs. A failed
  // ASSERT_TRUE leaves only this helper, not the calling test.
  void joinRoom() {
    start(io_, rtc_->initialize());
    const auto joined = start(io_, rtc_->joinRoom({"room", "user", "token"}));
    runUntilIdle(io_);
    ASSERT_TRUE(joined->done);
    joined->rethrow();
  }

  boost::asio::io_context io_;
  orvina::platform::ManualClock clock_;
  std::shared_ptr<FakeRtcManager> rtc_ = std::make_shared<FakeRtcManager>(io_.get_executor(), clock_, clock_);
};

// The log interleaves calls with messages that went out, so a test can see a message sent before a
// leave; a held leave records its call first.
TEST_F(FakeRtcManagerTest, LogsSendsInOrderWithCallsAndHoldsALeave) {
  joinRoom();
  rtc_->sendRoomMessage(std::string(2000, 'x'), true, std::nullopt);  // fragmented
  rtc_->sendRoomMessage("keyed-1", false, "k");
  rtc_->sendRoomMessage("keyed-2", false, "k");  // replaces keyed-1 before it is taken
  const auto pending = start(io_, rtc_->awaitPendingMessages());
  runUntilIdle(io_);
  ASSERT_TRUE(pending->done);
  pending->rethrow();
  // Three sends give two entries: the long message is logged whole and not by fragment, and
  // keyed-1 was replaced.
  EXPECT_EQ(rtc_->sentMessages(), (std::vector<std::string>{std::string(2000, 'x'), "keyed-2"}));

  rtc_->hold("leaveRoom");
  const auto left = start(io_, rtc_->leaveRoom());
  runUntilIdle(io_);
  // The leave has been called but is held at its hold point, so it counts as waiting and finishes
  // only after release().
  EXPECT_FALSE(left->done);
  EXPECT_EQ(rtc_->waiting("leaveRoom"), 1u);
  rtc_->release("leaveRoom");
  runUntilIdle(io_);
  EXPECT_TRUE(left->done);

  const auto calls = rtc_->calls();
  // Compares only the last two entries, because the initialization, the join and the first send
  // come before them.
  const std::vector<std::string> tail(calls.end() - 2, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"send keyed-2", "leaveRoom"}));
  EXPECT_FALSE(rtc_->joined());
  EXPECT_THROW(rtc_->sendRoomMessage("late", false, std::nullopt), QuvaError);
}

TEST_F(FakeRtcManagerTest, ScriptedFailuresAndListeners) {
  // The first join uses this failure up, so the joinRoom() helper below succeeds on the same
  // manager.
  rtc_->failOnce("joinRoom", QuvaError(QuvaErrorCode::rtcError, "scripted"));
  start(io_, rtc_->initialize());
  const auto failed = start(io_, rtc_->joinRoom({"room", "user", "token"}));
  runUntilIdle(io_);
  EXPECT_THROW(failed->rethrow(), QuvaError);
  joinRoom();

  // A failing send does not throw to the caller; the error shows up in queueFailures() once the
  // queue has run.
  rtc_->failSends(QuvaError(QuvaErrorCode::rtcError, "send failed"));
  rtc_->sendRoomMessage("m", true, std::nullopt);
  runUntilIdle(io_);
  ASSERT_EQ(rtc_->queueFailures().size(), 1u);
  EXPECT_EQ(rtc_->queueFailures()[0].message(), "send failed");

  struct Listener : RtcEventListener {
    std::vector<std::pair<std::string, bool>> published;
    void onRemoteVideoPublished(const std::string& userID, bool value) override { published.emplace_back(userID, value); }
    void onRtcFailure(const QuvaError&) override {}
  };
  const auto listener = std::make_shared<Listener>();
  rtc_->setEventListener(listener);
  rtc_->emitRemoteVideoPublished("bot", true);
  EXPECT_TRUE(listener->published.empty());  // posted, as the main-thread delivery is
  runUntilIdle(io_);
  EXPECT_EQ(listener->published, (std::vector<std::pair<std::string, bool>>{{"bot", true}}));
}

}  // namespace
}  // namespace quva
