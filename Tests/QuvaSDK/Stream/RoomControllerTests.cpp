/*
 * Runs a RoomController against the fixture's fake RTC manager and hand-driven clock. A call is
 * started as a coroutine on io_, poll() lets it run, and the test then reads its Outcome or the
 * calls and messages that rtc_ recorded. hold() and release() freeze a named RTC step, so that a
 * test can look at the controller halfway through a join or a leave. Signals need a joined room,
 * and time moves through advance(), which drives the heartbeat, the send-rate window and the bound
 * on a leave. The controller and the fake are shared within a test, so the order of its blocks
 * matters.
 */
#include "QuvaSDK/Stream/RoomController.h"

#include "Platform/Async/Cancellation.h"
#include "QuvaSDK/Stream/StreamErrorMessages.h"
#include "StreamTestSupport.h"
#include "Support/ScopedLogCapture.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <cmath>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::testing::Outcome;
using orvina::testing::start;
using testing::expectError;
using testing::format640x360;

// The RTC join receives the first three values and not "bot"; the lastJoin() check below relies on
// that.
const RealtimeSessionConnection kConnection{"room-1", "user-1", "token-1", "bot"};

class RoomControllerTest : public testing::StreamFixture {
 protected:
  void SetUp() override {
    start(io_, rtc_->initialize());
    poll();
  }

  // The default callback accepts the join. A test passes one that throws to play a caller that has
  // gone stale. The outcome is still open on return if the test holds "joinRoom".
  std::shared_ptr<Outcome<void>> join(RoomControlling::EnsureActive ensureActive = [] {}) {
    auto outcome = start(io_, controller_->join(kConnection, std::move(ensureActive)));
    poll();
    return outcome;
  }
  // Clears the recorded calls, so later counts leave out those of the join. A failed assertion
  // here returns from this helper only, and the test body goes on.
  void joined() {
    ASSERT_NO_THROW(join()->rethrow());
    rtc_->clearCalls();
  }
  // Dereferences the value after a single poll, so reading the state has to finish at once, even
  // while a leave is held.
  RoomController::State state() {
    auto outcome = start(io_, controller_->state());
    poll();
    return *outcome->value;
  }
  // The prompt's length is how tests fill the send queue: 40000 characters exceed the bytes
  // allowed in one second.
  std::shared_ptr<Outcome<void>> startGeneration(std::string prompt = "p") {
    auto outcome =
        start(io_, controller_->startGeneration("task-1", format640x360(), std::nullopt, RealtimeContext(prompt), false, false));
    poll();
    return outcome;
  }
  // Keeps the recorded calls that start with one of the names, in their order. A send is cut down
  // to its event: the five characters of "send " are dropped and the JSON parsed, so a stop
  // message becomes "send stop".
  std::vector<std::string> callsOf(std::initializer_list<std::string_view> names) const {
    std::vector<std::string> calls;
    for (const auto& call : rtc_->calls()) {
      for (const auto name : names) {
        if (call.starts_with(name)) calls.push_back(call.starts_with("send ") ? "send " + eventOf(call.substr(5)) : call);
      }
    }
    return calls;
  }
  // Returns "?" for text that is not JSON and "unknown" for JSON without a string "event", so the
  // two failures stay apart in a mismatch.
  static std::string eventOf(std::string_view text) {
    const auto json = orvina::json::parse(text);
    return json ? orvina::json::stringMember(*json, "event").value_or("unknown") : "?";
  }

  // The heartbeat sleeper runs on the same clock_ as the controller, so advance() moves both
  // together.
  std::shared_ptr<RoomController> controller_ =
      RoomController::make(rtc_, io_.get_executor(), nullptr, clock_, RoomHeartbeatSleeper::live(clock_));
};

TEST_F(RoomControllerTest, EachEventIsSentByItsRow) {
  joined();
  // What sets one event apart: whether it first discards the pending messages, whether its message
  // asks for failures to be reported, and the key under which a newer message replaces a queued
  // one.
  struct Row {
    std::string event;
    std::function<std::shared_ptr<Outcome<void>>()> send;
    bool discards, reportsFailure;
    std::optional<std::string> key;
  };
  const Row rows[] = {
      {"start", [&] { return startGeneration(); }, true, true, std::nullopt},
      {"change_condition",
       [&] {
         return start(io_, controller_->changeGenerationCondition("task-1", format640x360(), std::nullopt,
                                                                  RealtimeContext("q"), false, false));
       },
       true, true, std::nullopt},
      {"change_target_size",
       [&] { return start(io_, controller_->changeTargetSize("task-1", {480, 270}, [] {})); }, false, false,
       std::nullopt},
      {"stop", [&] { return start(io_, controller_->stopGeneration("task-1")); }, true, true, std::nullopt},
      {"tracks", [&] { return start(io_, controller_->sendTracks("task-1", {{0.5, 0.5}})); }, false, true,
       "tracks:task-1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.event);
    // Cleared for each row, because calls.front() below must be the first call of this row and not
    // of the one before.
    rtc_->clearCalls();
    const auto before = rtc_->enqueuedMessages().size();
    const auto outcome = row.send();
    poll();
    ASSERT_TRUE(outcome->done);
    outcome->rethrow();
    const auto messages = rtc_->enqueuedMessages();
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_EQ(eventOf(messages.back().text), row.event);
    EXPECT_EQ(messages.back().reportFailure, row.reportsFailure);
    EXPECT_EQ(messages.back().key, row.key);
    const auto calls = rtc_->calls();
    // Compared in both directions: the rows with false prove that a size change or tracks do not
    // begin by emptying the queue.
    EXPECT_EQ(calls.front() == "discardPendingMessages", row.discards);
    // The last call being the send shows that the message has left the queue within this poll, not
    // just entered it.
    EXPECT_EQ(calls.back(), "send " + messages.back().text);
  }

  // The target-size change waits for its send and fails with it.
  rtc_->failSends(QuvaError(QuvaErrorCode::rtcError, "data stream broke"));
  const auto failed = start(io_, controller_->changeTargetSize("task-1", {480, 270}, [] {}));
  poll();
  expectError(*failed, QuvaErrorCode::rtcError, "data stream broke");

  // A send cancelled in the queue (the room goes while the message waits) fails as a QuvaError too,
  // never as a bare cancellation.
  rtc_->failSends(std::nullopt);
  startGeneration(std::string(40000, 'x'));  // its last packets wait for the rate window
  // Queued behind the long start, so it is still open when the room goes.
  const auto cut = start(io_, controller_->changeTargetSize("task-1", {480, 270}, [] {}));
  poll();
  ASSERT_FALSE(cut->done);
  // Leaves through the RTC manager and not the controller, because the controller's own leave
  // would first wait for the queue to empty.
  start(io_, rtc_->leaveRoom());
  poll();
  expectError(*cut, QuvaErrorCode::internalError, QuvaError::from(orvina::platform::cancellationError()).message());
}

TEST_F(RoomControllerTest, JoinLeaveAndTheHeartbeatFollowTheStates) {
  joined();
  EXPECT_EQ(rtc_->lastJoin(), (RoomJoinConfiguration{"room-1", "user-1", "token-1"}));
  EXPECT_TRUE(std::holds_alternative<RoomController::Joined>(state()));
  EXPECT_EQ(std::get<RoomController::Joined>(state()).userID, "user-1");
  // A second join is refused while the first one stands; it does not replace the room.
  expectError(*join(), QuvaErrorCode::invalidConfiguration, stream_errors::leaveBeforeJoining);

  // One heartbeat period.
  advance(10s);
  EXPECT_EQ(countEvents("heartbeat"), 1u);

  // Two leaves share one RTC leave; a join meanwhile is refused; the state reads idle at once.
  rtc_->hold("leaveRoom");
  const auto first = start(io_, controller_->leave());
  const auto second = start(io_, controller_->leave());
  poll();
  // The state turns idle when the leave begins, before the RTC leave ends. Idle alone therefore
  // does not mean that a join will be accepted, as the next check shows.
  EXPECT_TRUE(std::holds_alternative<RoomController::Idle>(state()));
  expectError(*join(), QuvaErrorCode::invalidConfiguration, stream_errors::leaveBeforeJoining);
  EXPECT_FALSE(first->done || second->done);
  rtc_->release("leaveRoom");
  poll();
  EXPECT_TRUE(first->done && second->done);
  EXPECT_EQ(rtc_->count("leaveRoom"), 1u);

  advance(30s);  // the heartbeat stopped with the leave
  EXPECT_EQ(countEvents("heartbeat"), 1u);
  // The refusal ends with the RTC leave: the same controller can join again.
  ASSERT_NO_THROW(join()->rethrow());
}

TEST_F(RoomControllerTest, FailedAndOvertakenJoins) {
  const QuvaError stale(QuvaErrorCode::cancelled, "Realtime connection was cancelled");
  // The last field is how many RTC leaves the failed join must cause: 0 if it fails before
  // reaching the RTC join, otherwise 1 to clean up.
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Outcome<void>>()> run;
    QuvaError error;
    std::size_t leaves;
  };
  const Case cases[] = {
      {"the RTC join fails",
       [&] {
         rtc_->failOnce("joinRoom", QuvaError(QuvaErrorCode::rtcError, "join refused"));
         return join();
       },
       QuvaError(QuvaErrorCode::rtcError, "join refused"), 1},
      {"the caller is stale before the join",
       [&] { return join([&] { throw stale; }); }, stale, 0},
      {"the caller turns stale during the join",
       [&] {
         // The first check, before the RTC join, passes; the second, after it, throws, so the room
         // must be left again. The count is captured by copy because the callback may outlive this
         // local.
         int checks = 0;
         return join([&, checks]() mutable {
           if (++checks == 2) throw stale;
         });
       },
       stale, 1},
      {"a leave overtakes the join and the manager cancels it",
       [&] {
         // Makes the fake fail the held join when the room is left, so the error carries the
         // manager's message and not the controller's own.
         rtc_->leaveCancelsWaitingJoins(true);
         rtc_->hold("joinRoom");
         auto outcome = join();
         start(io_, controller_->leave());
         poll();
         rtc_->release("joinRoom");
         poll();
         // Switched off again, because the next case needs a held join that succeeds after the
         // leave.
         rtc_->leaveCancelsWaitingJoins(false);
         return outcome;
       },
       QuvaError(QuvaErrorCode::cancelled, "RTC join room was cancelled"), 1},
      {"a leave overtakes a join that succeeds",
       [&] {
         // Here the RTC join itself succeeds, and the controller must notice that a leave came in
         // between and report joinCancelled. The count stays at one leave.
         rtc_->hold("joinRoom");
         auto outcome = join();
         start(io_, controller_->leave());
         poll();
         rtc_->release("joinRoom");
         poll();
         return outcome;
       },
       QuvaError(QuvaErrorCode::cancelled, std::string(stream_errors::joinCancelled)), 1},
  };
  // The cases share one controller, so each must end idle with its leave finished, or the next
  // join would be refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtc_->clearCalls();
    const auto outcome = c.run();
    expectError(*outcome, c.error.code(), c.error.message());
    EXPECT_EQ(rtc_->count("leaveRoom"), c.leaves);
    EXPECT_TRUE(std::holds_alternative<RoomController::Idle>(state()));
    // Three heartbeat periods, enough to expose a loop that a failed join left running.
    advance(30s);
    EXPECT_EQ(countEvents("heartbeat"), 0u);
  }
}

TEST_F(RoomControllerTest, SignalsWithoutARoomOrWithNothingToSay) {
  // The list is built first, so all four calls have been started before the first is checked.
  for (const auto& outcome :
       {startGeneration(),
        start(io_, controller_->changeGenerationCondition("t", format640x360(), std::nullopt, RealtimeContext("p"), false,
                                                          false)),
        start(io_, controller_->changeTargetSize("t", {640, 360}, [] {})),
        start(io_, controller_->sendTracks("t", {{0.5, 0.5}}))}) {
    poll();
    expectError(*outcome, QuvaErrorCode::rtcError, stream_errors::roomNotJoined);
  }
  // Stop is the exception: with no room there is nothing to stop, so it succeeds instead of
  // failing with roomNotJoined.
  auto stop = start(io_, controller_->stopGeneration("t"));
  poll();
  EXPECT_NO_THROW(stop->rethrow());

  joined();
  // An empty task ID or an empty list of points counts as nothing to say: the call succeeds and no
  // message is queued.
  for (const auto& outcome : {start(io_, controller_->stopGeneration("")), start(io_, controller_->sendTracks("", {{1, 1}})),
                              start(io_, controller_->sendTracks("t", {}))}) {
    poll();
    EXPECT_NO_THROW(outcome->rethrow());
  }
  // A caller whose task was cancelled (while it slept) sends nothing.
  auto cancelledCaller = [this]() -> boost::asio::awaitable<void> {
    // Swallowing the cancelled sleep lets the coroutine go on to the send while its task is still
    // cancelled. The cancellation must then surface at that await.
    try {
      co_await clock_.sleepFor(1h);
    } catch (...) {
    }
    std::vector<RealtimePoint> points(1, RealtimePoint{1, 1});
    co_await controller_->sendTracks("t", std::move(points));
  };
  boost::asio::cancellation_signal signal;
  std::exception_ptr cancelled;
  // The coroutine reaches the captured this through the lambda object, so cancelledCaller must
  // stay a named local that outlives it.
  boost::asio::co_spawn(io_, cancelledCaller(),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { cancelled = e; }));
  // Brings the coroutine into its sleep, so that the signal interrupts the sleep.
  poll();
  signal.emit(boost::asio::cancellation_type::terminal);
  poll();
  EXPECT_TRUE(orvina::platform::isCancellation(cancelled));
  EXPECT_TRUE(rtc_->enqueuedMessages().empty());

  // A width of 1.5 is not a whole number of pixels and is refused before anything is queued.
  const auto bad = start(io_, controller_->changeTargetSize("t", {1.5, 720}, [] {}));
  poll();
  expectError(*bad, QuvaErrorCode::invalidConfiguration, stream_errors::invalidReturnDimensions);
  // The byte 0xFF never occurs in UTF-8, so the prompt cannot be written as JSON text.
  const auto notUtf8 = startGeneration("bad \xff prompt");
  expectError(*notUtf8, QuvaErrorCode::internalError, stream_errors::eventEncodingFailed);
  // JSON has no form for NaN.
  const auto nan = start(io_, controller_->sendTracks("t", {{std::nan(""), 0}}));
  poll();
  expectError(*nan, QuvaErrorCode::internalError, stream_errors::eventEncodingFailed);
  EXPECT_TRUE(rtc_->enqueuedMessages().empty());
  // A start normally discards the pending messages. The count of 0 shows that it encodes first, so
  // a start that cannot be written leaves the queue as it was.
  EXPECT_EQ(rtc_->count("discardPendingMessages"), 0u);
}

TEST_F(RoomControllerTest, TracksOfOneTaskReplaceEachOtherWhileQueued) {
  joined();
  startGeneration(std::string(40000, 'x'));  // more bytes than one second allows: the queue waits
  start(io_, controller_->sendTracks("t", {{0.1, 0.1}}));
  // Both messages carry the key "tracks:t", so this one takes the place of the one still queued.
  start(io_, controller_->sendTracks("t", {{0.9, 0.9}}));
  poll();
  advance(1s);
  const auto sent = rtc_->sentMessages();
  // The start and one tracks message: the points at 0.1 were never sent.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(eventOf(sent[1]), "tracks");
  EXPECT_NE(sent[1].find("[[0.9,0.9]]"), std::string::npos);
}

TEST_F(RoomControllerTest, QueuedStopGoesOutBeforeTheRoomIsLeft) {
  joined();
  startGeneration(std::string(40000, 'x'));  // its last packets wait for the rate window until 1 s
  advance(500ms);
  start(io_, controller_->stopGeneration("task-1"));
  // The leave waits for the queue. The rate window opens at 1 s, which is 500 ms into the wait and
  // within the one-second bound that the next test pins down.
  const auto left = start(io_, controller_->leave());
  poll();
  EXPECT_EQ(rtc_->count("leaveRoom"), 0u);
  advance(500ms);
  EXPECT_TRUE(left->done);
  // The stop discards pending messages, yet the start, already on its way, is still recorded ahead
  // of it.
  EXPECT_EQ(callsOf({"send ", "leaveRoom"}), (std::vector<std::string>{"send start", "send stop", "leaveRoom"}));
}

TEST_F(RoomControllerTest, StuckQueueHoldsTheLeaveOnlyUpToTheBound) {
  joined();
  // The queue never reports itself empty, so only the time bound can let the leave go on.
  rtc_->hold("awaitPendingMessages");
  const auto left = start(io_, controller_->leave());
  poll();
  // The bound is exactly 1 s from the leave: still waiting at 999 ms, gone at 1000 ms.
  advance(999ms);
  EXPECT_EQ(rtc_->count("leaveRoom"), 0u);
  advance(1ms);
  EXPECT_EQ(rtc_->count("leaveRoom"), 1u);
  EXPECT_TRUE(left->done);
  rtc_->release("awaitPendingMessages");
}

TEST_F(RoomControllerTest, SignalRecordShowsTypeAndIndentedContent) {
  // The labels follow the environment set here: English for global, Chinese for china. The
  // constructor takes the environment second, while use() takes it first.
  testing::ScopedLogCapture log(QuvaLoggerOption::business, QuvaEnvironment::global);
  EXPECT_EQ(RoomController::formatSignalLog(R"({"b":1})"),
            "发送房间信令 (Outbound Room Signaling)\n├─ Type: unknown\n└─ Content: \n   {\n     \"b\": 1\n   }");
  // Text that is not JSON is shown as it is, and the type line is left out.
  EXPECT_EQ(RoomController::formatSignalLog("not json"),
            "发送房间信令 (Outbound Room Signaling)\n└─ Content: not json");
  log.use(QuvaEnvironment::china, QuvaLoggerOption::business);
  EXPECT_TRUE(RoomController::formatSignalLog(R"({"event":"stop"})").starts_with("发送房间信令 (Outbound Room Signaling)\n├─ 类型：stop\n└─ 内容："));
}

}  // namespace
}  // namespace quva
