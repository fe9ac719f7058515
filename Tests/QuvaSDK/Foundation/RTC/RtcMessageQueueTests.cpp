/*
 * Exercises the queue that sends room messages in order while keeping to a packet count and a byte
 * budget per second. The queue gets one callback for sending and one for failures, which write to
 * sent_ and failures_, and it takes its time from a manual clock. A test enqueues, runs io_ until
 * idle, advances the clock if a message is held back, and runs io_ again. The task returned by
 * enqueue() shows how a message ended, through isFinished() or waitForCompletion().
 */
#include "QuvaSDK/Foundation/RTC/RtcMessageQueue.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/ManualClock.h"
#include "Platform/Logging/LogSink.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "Support/AsyncTestSupport.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::isCancellation;
using orvina::testing::runUntilIdle;
using orvina::testing::start;

RtcPacket packet(std::string_view text) { return RtcPacket(text.begin(), text.end()); }
RtcPacket packetOfSize(std::size_t size) { return RtcPacket(size, 'p'); }

class RtcMessageQueueTest : public ::testing::Test {
 protected:
  struct Sent {
    std::string text;
    std::chrono::nanoseconds at;
  };

  // The log sink and the logger options are process-wide, so TearDown() sets them again to keep
  // later tests unaffected.
  void SetUp() override {
    orvina::platform::setProcessLogSink(logSink_);
    QuvaLoggerState::shared().update(QuvaLoggerOption::business, QuvaEnvironment::global);
  }
  void TearDown() override {
    // The queue goes first and io_ then runs, so coroutines that are still suspended can end while
    // the members used by the callbacks exist.
    queue_.reset();
    runUntilIdle(io_);
    QuvaLoggerState::shared().update({}, QuvaEnvironment::china);
    orvina::platform::setProcessLogSink(nullptr);
  }

  std::chrono::nanoseconds elapsed() const { return clock_.now() - start_; }

  // Fills the rate window with 58 packets so that the next message waits one second.
  void fillWindow() {
    // Uses up the packet count with one-byte packets sent at the same instant, so the whole window
    // frees up together one second later. Clearing sent_ hides them from the test but not from the
    // queue's rate limit.
    std::vector<RtcPacket> packets(58, packet("x"));
    queue_->enqueue(std::move(packets), false);
    runUntilIdle(io_);
    sent_.clear();
  }

  std::vector<std::string> sentTexts() const {
    std::vector<std::string> texts;
    for (const auto& s : sent_) texts.push_back(s.text);
    return texts;
  }

  boost::asio::io_context io_;
  orvina::platform::ManualClock clock_;
  const orvina::platform::Clock::TimePoint start_ = clock_.now();
  std::vector<Sent> sent_;
  std::vector<QuvaError> failures_;
  std::function<void(const RtcPacket&)> sendHook_;
  std::shared_ptr<orvina::platform::CapturingLogSink> logSink_ = std::make_shared<orvina::platform::CapturingLogSink>();
  // Declared last because it is given the clock and callbacks that use the members above.
  std::unique_ptr<RtcMessageQueue> queue_ = std::make_unique<RtcMessageQueue>(
      io_.get_executor(),
      [this](const RtcPacket& p) {
        // The hook runs before the packet is recorded, so a hook that throws leaves no entry in
        // sent_.
        if (sendHook_) sendHook_(p);
        sent_.push_back({std::string(p.begin(), p.end()), elapsed()});
      },
      [this](const QuvaError& error) { failures_.push_back(error); }, clock_, clock_);
};

TEST_F(RtcMessageQueueTest, FiftyNinthPacketWaitsUntilTheFirstLeavesTheWindow) {
  // 59 packets of 10 bytes are 590 bytes, far below the byte budget, so the packet count is what
  // holds back the last one.
  std::vector<RtcPacket> packets(59, packet("0123456789"));
  auto task = queue_->enqueue(std::move(packets), true);
  runUntilIdle(io_);
  EXPECT_EQ(sent_.size(), 58u);
  clock_.advance(999ms);
  runUntilIdle(io_);
  EXPECT_EQ(sent_.size(), 58u);
  clock_.advance(1ms);
  runUntilIdle(io_);
  ASSERT_EQ(sent_.size(), 59u);
  EXPECT_EQ(sent_.back().at, 1s);
  EXPECT_TRUE(task->isFinished());
}

TEST_F(RtcMessageQueueTest, ByteBudgetHoldsTheThirtySeventhLargePacket) {
  // 36 packets of 800 bytes make 28800 bytes and still fit; a 37th would make 29600. With 37
  // packets the count limit of 58 plays no part.
  std::vector<RtcPacket> packets(37, packetOfSize(800));
  queue_->enqueue(std::move(packets), true);
  runUntilIdle(io_);
  EXPECT_EQ(sent_.size(), 36u);
  clock_.advance(1s);
  runUntilIdle(io_);
  EXPECT_EQ(sent_.size(), 37u);
}

TEST_F(RtcMessageQueueTest, MessagesGoOutInEnqueueOrder) {
  queue_->enqueue({packet("a1"), packet("a2")}, true);
  // Neither a key nor a different flag lets a message overtake, and a message of two packets goes
  // out whole before the next begins.
  queue_->enqueue({packet("b")}, false, "k");
  queue_->enqueue({packet("c")}, true);
  runUntilIdle(io_);
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"a1", "a2", "b", "c"}));
}

TEST_F(RtcMessageQueueTest, KeyedMessageReplacedBeforeSendingIsSentOnceWithTheNewText) {
  queue_->enqueue({packet("first")}, true);
  auto older = queue_->enqueue({packet("tracks-1")}, false, "tracks:1");
  auto newer = queue_->enqueue({packet("tracks-2")}, false, "tracks:1");
  // A replacement swaps the packets of the waiting message and returns its existing task, so
  // earlier holders of that task follow the new text.
  EXPECT_EQ(older, newer);
  runUntilIdle(io_);
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"first", "tracks-2"}));
}

TEST_F(RtcMessageQueueTest, ReplacementLeavesTheLastTaskOnTheLaterMessage) {
  fillWindow();
  queue_->enqueue({packet("first")}, true);
  queue_->enqueue({packet("A")}, false, "k");
  const auto b = queue_->enqueue({packet("B")}, true);
  queue_->enqueue({packet("A2")}, false, "k");
  // "A2" takes the place of "A" ahead of "B", so the last task is still that of "B". Waiting for
  // it therefore covers the replacement as well.
  EXPECT_EQ(queue_->lastTask(), b);

  auto waited = start(io_, RtcMessageQueue::waitForCompletion(queue_->lastTask()));
  runUntilIdle(io_);
  clock_.advance(1s);
  runUntilIdle(io_);
  ASSERT_TRUE(waited->done);
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"first", "A2", "B"}));
}

TEST_F(RtcMessageQueueTest, KeyedReplacementDuringRateWaitWaitsAgainForTheLargerPacket) {
  fillWindow();
  queue_->enqueue({packetOfSize(10)}, false, "k");
  // Lets the 10-byte message reach its rate wait, so the next enqueue replaces a message already
  // in progress. What goes out after the wait must be the new 800 bytes, not the packet chosen
  // earlier.
  runUntilIdle(io_);
  queue_->enqueue({packetOfSize(800)}, false, "k");
  clock_.advance(1s);
  runUntilIdle(io_);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].text.size(), 800u);
}

TEST_F(RtcMessageQueueTest, DiscardEndsKeyedMessagesSuccessfullyWithoutSendingThem) {
  fillWindow();
  auto unkeyed = queue_->enqueue({packet("plain")}, true);
  auto keyedA = queue_->enqueue({packet("a")}, true, "a");
  auto keyedB = queue_->enqueue({packet("b")}, true, "b");
  runUntilIdle(io_);
  // Discards the keyed messages and spares the one without a key. They end without an error, so
  // waiters return normally and nothing is reported.
  queue_->discardPendingMessages();
  auto waitA = start(io_, RtcMessageQueue::waitForCompletion(keyedA));
  auto waitB = start(io_, RtcMessageQueue::waitForCompletion(keyedB));
  clock_.advance(1s);
  runUntilIdle(io_);
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"plain"});
  ASSERT_TRUE(waitA->done && waitB->done);
  EXPECT_FALSE(waitA->error);
  EXPECT_FALSE(waitB->error);
  EXPECT_TRUE(failures_.empty());
}

TEST_F(RtcMessageQueueTest, FailureSpreadsToTheNextMessageByItsFlag) {
  sendHook_ = [](const RtcPacket& p) {
    if (p == packet("m1")) throw QuvaError(QuvaErrorCode::rtcError, "send failed");
  };
  // The flag has two effects. A failing message with true reports to the failure callback and
  // fails its successor; with false it is logged and the failure stops there. So m1 fails m2, m2
  // fails m3, and m4 is sent because m3 carries false.
  auto m1 = queue_->enqueue({packet("m1")}, true);
  auto m2 = queue_->enqueue({packet("m2")}, true);
  auto m3 = queue_->enqueue({packet("m3")}, false);
  auto m4 = queue_->enqueue({packet("m4")}, true);
  auto w2 = start(io_, RtcMessageQueue::waitForCompletion(m2));
  auto w3 = start(io_, RtcMessageQueue::waitForCompletion(m3));
  auto w4 = start(io_, RtcMessageQueue::waitForCompletion(m4));
  runUntilIdle(io_);
  const QuvaError expected(QuvaErrorCode::rtcError, "send failed");
  EXPECT_EQ(failures_, (std::vector<QuvaError>{expected, expected}));  // m1 and m2 report
  EXPECT_EQ(logSink_->texts(), std::vector<std::string>{"[Quva][RTC] 发送配置失败 (Failed to Send Configuration)\n"
                                                        "[Quva][RTC] └─ send failed（RTC_ERROR）"});  // m3 logs
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"m4"});
  EXPECT_THROW(w2->rethrow(), QuvaError);
  EXPECT_THROW(w3->rethrow(), QuvaError);
  EXPECT_FALSE(w4->error);
}

TEST_F(RtcMessageQueueTest, OversizedPacketFailsTheMessageInsteadOfWaitingForever) {
  // 29001 bytes exceed the budget even in an empty window, so waiting could not help. The failure
  // spreads to "next", which has the flag false, hence a single entry in failures_.
  auto task = queue_->enqueue({packetOfSize(29001)}, true);
  auto next = queue_->enqueue({packet("next")}, false);
  runUntilIdle(io_);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0].code(), QuvaErrorCode::rtcError);
  EXPECT_TRUE(task->isFinished() && next->isFinished());
  EXPECT_TRUE(sent_.empty());
}

TEST_F(RtcMessageQueueTest, CloseCancelsWaitingMessagesSilently) {
  fillWindow();
  auto task = queue_->enqueue({packet("late")}, true);
  auto waiter = start(io_, RtcMessageQueue::waitForCompletion(task));
  runUntilIdle(io_);
  queue_->close();
  // Goes well past the one-second wait, so a message that survived close() would show up in sent_.
  clock_.advance(2s);
  runUntilIdle(io_);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(failures_.empty());
  EXPECT_TRUE(logSink_->texts().empty());
  EXPECT_TRUE(isCancellation(waiter->error));
  // After close() the refusal is a boost system_error, not a QuvaError like the one for a full
  // queue.
  EXPECT_THROW(queue_->enqueue({packet("after")}, true), boost::system::system_error);
}

TEST_F(RtcMessageQueueTest, SixtyFifthUnfinishedMessageIsRefused) {
  fillWindow();
  // 63 plain messages and one keyed make 64 unfinished ones. The packets from fillWindow() are
  // already sent and do not count.
  for (int i = 0; i < 63; ++i) queue_->enqueue({packet("m")}, false);
  auto keyed = queue_->enqueue({packet("k1")}, false, "k");
  try {
    queue_->enqueue({packet("m")}, false);
    ADD_FAILURE();
  } catch (const QuvaError& error) {
    EXPECT_EQ(error, QuvaError(QuvaErrorCode::rtcError, "RTC room message queue is full"));
  }
  // Replacing a pending keyed message adds no message.
  EXPECT_EQ(queue_->enqueue({packet("k2")}, false, "k"), keyed);
}

TEST_F(RtcMessageQueueTest, CancelledWaiterStopsWaitingButTheMessageStillGoesOut) {
  // With no task to wait for, the wait completes at once; the polling in fillWindow() is what runs
  // it.
  auto none = start(io_, RtcMessageQueue::waitForCompletion(nullptr));
  fillWindow();
  EXPECT_TRUE(none->done);
  auto task = queue_->enqueue({packet("slow")}, true);
  boost::asio::cancellation_signal signal;
  bool waiterCancelled = false;
  boost::asio::co_spawn(io_, RtcMessageQueue::waitForCompletion(task),
                        boost::asio::bind_cancellation_slot(
                            signal.slot(), [&](std::exception_ptr e) { waiterCancelled = isCancellation(e); }));
  runUntilIdle(io_);
  // Cancels the waiting coroutine alone. The message has its own task, so it is still sent when
  // the window opens.
  signal.emit(boost::asio::cancellation_type::terminal);
  runUntilIdle(io_);
  EXPECT_TRUE(waiterCancelled);
  clock_.advance(1s);
  runUntilIdle(io_);
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"slow"});
}

}  // namespace
}  // namespace quva
