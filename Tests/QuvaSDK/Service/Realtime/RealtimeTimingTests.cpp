/*
 * Checks how the launch recorder turns clock stamps into spans, log text and listener snapshots.
 * The fixture gives it a clock that reads a plain counter, so a test first sets the time and then
 * calls a stamping method, and expected spans are exact differences. begin() opens a measurement;
 * finish() closes it and returns the state once the signalled task has its first frame;
 * finishFailure() closes it too, except on a cancellation. Formatting and snapshots are static and
 * work on a bare state, while listener deliveries wait until the io_context runs.
 */
#include "QuvaSDK/Service/Realtime/RealtimeTiming.h"

#include "Support/AsyncTestSupport.h"
#include "Support/ScopedLogCapture.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace quva {
namespace {

using State = RealtimeTiming::State;

// Stamps are whole nanoseconds, so 130.5 becomes 130'500'000; the cast drops anything finer.
std::uint64_t ms(double milliseconds) { return std::uint64_t(milliseconds * 1'000'000); }

QuvaError joinTimeout() { return QuvaError(QuvaErrorCode::rtcError, "join timed out"); }

class RealtimeTimingTest : public ::testing::Test {
 protected:
  void useEnvironment(QuvaEnvironment environment, QuvaLoggerOption options = QuvaLoggerOption::performance) {
    log.use(environment, options);
  }

  // Used as `at(10), timing->beginSession()`: the comma operator finishes the left side first, so
  // the stamp reads the new time. Swapping the two would stamp the previous time.
  void at(double milliseconds) { now = ms(milliseconds); }

  // A start that reaches its first frame: session 10...130.5, join 140...400, publication 410...500,
  // signal 600, first frame 1850.
  void runStart(const std::string& taskID = "task-1") {
    at(0), timing->begin();
    at(10), timing->beginSession();
    at(130.5), timing->finishSession();
    at(140), timing->beginRoomJoin();
    at(400), timing->finishRoomJoin();
    at(410), timing->beginPublication();
    at(500), timing->finishPublication();
    at(600), timing->beginSignal(taskID);
    at(1850), timing->finishFirstFrame(taskID);
  }

  // Listener that records what it receives.
  RealtimeTiming::Listener recorder(std::vector<RealtimeLaunchTiming>& into) {
    // Holds `into` by reference, so the vector must outlive the deliveries. The executor check
    // fails if the listener is called outside a handler of `io`, for instance directly from
    // setListener().
    return [this, &into](const RealtimeLaunchTiming& value) {
      EXPECT_TRUE(io.get_executor().running_in_this_thread());
      into.push_back(value);
    };
  }

  boost::asio::io_context io;
  std::uint64_t now = 0;
  // The clock lambda reads `now` through the fixture, and the recorder uses the executor of `io`;
  // both are declared earlier, so they are built before it and destroyed after it.
  std::unique_ptr<RealtimeTiming> timing = std::make_unique<RealtimeTiming>(io.get_executor(), [this] { return now; });
  testing::ScopedLogCapture log;
  // Bound to a member of `log`, so it has to stay declared after it.
  const std::shared_ptr<orvina::platform::CapturingLogSink>& sink = log.sink;
};

TEST_F(RealtimeTimingTest, SuccessfulStartGivesItsSpansAndReportInBothLanguages) {
  runStart();
  at(2000);
  const auto state = timing->finish("task-1");
  ASSERT_TRUE(state);
  // Each span is finish minus start: 130.5 - 10, 400 - 140, 500 - 410 and 1850 - 600. The total
  // runs from begin() at 0 to finish() at 2000, so it also covers the gaps between the stages and
  // exceeds their sum of 1720.5.
  EXPECT_EQ(RealtimeTiming::snapshot(*state), (RealtimeLaunchTiming{120.5, 260.0, 90.0, 1250.0, 2000.0}));

  // The language is chosen when format() runs, not when the stamps were taken, so one state yields
  // both texts. The heading stays bilingual in both.
  useEnvironment(QuvaEnvironment::global);
  EXPECT_EQ(RealtimeTiming::format(*state),
            "实时生成启动耗时 (Realtime Generation Startup Timing)\n"
            "└─ Total Duration: 2000.0 ms\n"
            "   ├─ Session Creation: 120.5 ms\n"
            "   ├─ RTC Room Join: 260.0 ms\n"
            "   ├─ Local Stream Publication: 90.0 ms\n"
            "   └─ First Frame Arrival: 1250.0 ms");
  useEnvironment(QuvaEnvironment::china);
  EXPECT_EQ(RealtimeTiming::format(*state),
            "实时生成启动耗时 (Realtime Generation Startup Timing)\n"
            "└─ 总耗时：2000.0 ms\n"
            "   ├─ 创建会话：120.5 ms\n"
            "   ├─ RTC 进房：260.0 ms\n"
            "   ├─ 发布本地流：90.0 ms\n"
            "   └─ 首帧到达：1250.0 ms");
  // A state without stamps gives one line instead of a tree of dashes. formatFailure() does
  // likewise for a state that has no failure stamp, even though its other stamps are present.
  EXPECT_EQ(RealtimeTiming::format(State{}), "实时生成启动耗时不可用 (Realtime Generation Startup Timing Unavailable)");
  EXPECT_EQ(RealtimeTiming::formatFailure(*state, std::make_exception_ptr(joinTimeout())),
            "实时生成启动失败耗时不可用 (Realtime Generation Startup Failure Timing Unavailable)");

  // The measurement has ended: stamps are ignored until the next begin().
  at(2500), timing->finishSession();
  EXPECT_FALSE(timing->finish("task-1"));
}

TEST_F(RealtimeTimingTest, FailureDuringTheRoomJoinIsReportedWithItsStage) {
  useEnvironment(QuvaEnvironment::global);
  at(0), timing->begin();
  at(10), timing->beginSession();
  at(130), timing->finishSession();
  at(140), timing->beginRoomJoin();
  // The room join is still open here, so its span is closed by the failure stamp: 1140 - 140 =
  // 1000. Stages that never began show a dash.
  at(1140), timing->finishFailure(std::make_exception_ptr(joinTimeout()));

  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->records()[0].type, orvina::platform::LogType::info);
  // The prefix stands on each line of the single record, not just on the first; formatFailure()
  // itself returns the text without it, as the second half shows.
  const std::string p = "[Quva][Realtime] ";
  EXPECT_EQ(sink->records()[0].text, p + "实时生成启动未完成耗时 (Incomplete Realtime Generation Startup Timing)\n" +
                                         p + "├─ Elapsed Time: 1140.0 ms\n" +
                                         p + "│  ├─ Session Creation: 120.0 ms\n" +
                                         p + "│  ├─ RTC Room Join: 1000.0 ms\n" +
                                         p + "│  ├─ Local Stream Publication: —\n" +
                                         p + "│  └─ First Frame Arrival: —\n" +
                                         p + "├─ Current Stage: Joining RTC Room\n" +
                                         p + "└─ Failure Reason: join timed out");

  State state;
  // The same stamps as above, set by hand, so the Chinese text is checked without a second
  // measurement.
  state.startedAt = 0;
  state.sessionStartedAt = ms(10);
  state.sessionFinishedAt = ms(130);
  state.roomJoinStartedAt = ms(140);
  state.failureAt = ms(1140);
  useEnvironment(QuvaEnvironment::china);
  EXPECT_EQ(RealtimeTiming::formatFailure(state, std::make_exception_ptr(joinTimeout())),
            "实时生成启动未完成耗时 (Incomplete Realtime Generation Startup Timing)\n"
            "├─ 已耗时：1140.0 ms\n"
            "│  ├─ 创建会话：120.0 ms\n"
            "│  ├─ RTC 进房：1000.0 ms\n"
            "│  ├─ 发布本地流：—\n"
            "│  └─ 首帧到达：—\n"
            "├─ 停留阶段：RTC 进房\n"
            "└─ 失败原因：join timed out");
}

TEST_F(RealtimeTimingTest, CurrentStageIsTheLatestStampPresent) {
  struct Case {
    // Pointer to the stamp that a row adds; null in the first row, where only the start and the
    // failure are known.
    std::optional<std::uint64_t> State::*stamp;
    const char* english;
    const char* chinese;
  };
  // Row order matters: `state` is not reset between rows, so each row keeps the stamps of the rows
  // before it and must still win as the latest stage.
  const Case cases[] = {
      {nullptr, "Invocation and Local Preparation", "调用与本地准备"},
      {&State::sessionStartedAt, "Creating Session", "创建会话"},
      {&State::sessionFinishedAt, "RTC Connection Setup", "RTC 连接准备"},
      {&State::roomJoinStartedAt, "Joining RTC Room", "RTC 进房"},
      {&State::roomJoinFinishedAt, "Preparing Local Stream Publication", "准备发布本地流"},
      {&State::publicationStartedAt, "Publishing Local Stream", "发布本地流"},
      {&State::publicationFinishedAt, "Preparing Generation", "准备生成"},
      {&State::signalStartedAt, "Waiting for First Frame", "等待首帧到达"},
      {&State::firstFrameAt, "First Frame Ready, Completing Startup", "首帧已就绪，正在完成启动"},
  };
  State state;
  state.startedAt = 0;
  // Without a failure stamp formatFailure() returns its one-line "unavailable" text, which has no
  // stage line to cut out.
  state.failureAt = ms(1);
  const auto error = std::make_exception_ptr(joinTimeout());
  for (const auto& c : cases) {
    // The stamps are all 0, so the stage can only come from which stamps are present, not from
    // comparing their times.
    if (c.stamp) state.*c.stamp = 0;
    const auto stageLine = [&] {
      // The stage is the line before last. The last newline ends it and the newline before that
      // precedes it, which holds because the failure reason "join timed out" has no line break.
      const auto text = RealtimeTiming::formatFailure(state, error);
      const auto end = text.rfind('\n');
      return text.substr(text.rfind('\n', end - 1) + 1, end - text.rfind('\n', end - 1) - 1);
    };
    useEnvironment(QuvaEnvironment::global);
    EXPECT_EQ(stageLine(), std::string("├─ Current Stage: ") + c.english);
    useEnvironment(QuvaEnvironment::china);
    EXPECT_EQ(stageLine(), std::string("├─ 停留阶段：") + c.chinese);
  }
}

TEST_F(RealtimeTimingTest, CancelledStartLeavesTheMeasurementOpenAndWritesNothing) {
  useEnvironment(QuvaEnvironment::global);
  runStart();
  // A cancellation neither stamps a failure nor closes the measurement, so the finish() below
  // still succeeds and returns a state with no failure time.
  at(1900), timing->finishFailure(std::make_exception_ptr(QuvaError(QuvaErrorCode::cancelled, "stopped")));
  EXPECT_TRUE(sink->records().empty());
  at(2000);
  const auto state = timing->finish("task-1");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->failureAt);

  // Without the performance option, a failure ends the measurement silently.
  useEnvironment(QuvaEnvironment::global, QuvaLoggerOption::business);
  // runStart() calls begin() again, which opens a new measurement after the finished one. The
  // empty finish() at the end shows that the failure closed it although nothing was logged.
  runStart();
  timing->finishFailure(std::make_exception_ptr(joinTimeout()));
  EXPECT_TRUE(sink->records().empty());
  EXPECT_FALSE(timing->finish("task-1"));
}

TEST_F(RealtimeTimingTest, FirstFrameBelongsToTheSignalledTaskOnly) {
  at(0), timing->begin();
  // Dropped, because no task has been signalled yet; were it kept, the first frame would read 5
  // instead of 30.
  at(5), timing->finishFirstFrame("task-1");  // before any signal
  at(10), timing->beginSignal("task-1");
  at(20), timing->finishFirstFrame("task-2");
  EXPECT_FALSE(timing->finish("task-1"));  // no first frame yet: still measuring
  at(30), timing->finishFirstFrame("task-1");
  // A repeated first frame does not move the stamp, which stays at 30.
  at(40), timing->finishFirstFrame("task-1");
  // Asking with another task's ID returns nothing and leaves the measurement open, so the right ID
  // still works at 50.
  EXPECT_FALSE(timing->finish("task-2"));
  at(50);
  const auto state = timing->finish("task-1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->firstFrameAt, ms(30));
  EXPECT_EQ(state->readyAt, ms(50));
}

TEST_F(RealtimeTimingTest, ClockGoingBackwardsGivesNoSpan) {
  useEnvironment(QuvaEnvironment::global);
  at(100), timing->begin();
  at(200), timing->beginSession();
  // Earlier than the session's start at 200, so the span is absent rather than negative or a huge
  // wrapped unsigned number.
  at(150), timing->finishSession();
  at(160), timing->beginSignal("t");
  at(300), timing->finishFirstFrame("t");
  // The end at 50 lies before begin() at 100, so the total is absent too. The first frame is
  // unaffected: 300 - 160 = 140.
  at(50);
  const auto state = timing->finish("t");
  ASSERT_TRUE(state);
  const auto snapshot = RealtimeTiming::snapshot(*state);
  EXPECT_FALSE(snapshot.sessionMs);
  EXPECT_FALSE(snapshot.totalMs);
  EXPECT_EQ(snapshot.firstFrameMs, 140.0);
  EXPECT_EQ(RealtimeTiming::format(*state),
            "实时生成启动耗时 (Realtime Generation Startup Timing)\n"
            "└─ Total Duration: —\n"
            "   ├─ Session Creation: —\n"
            "   ├─ RTC Room Join: —\n"
            "   ├─ Local Stream Publication: —\n"
            "   └─ First Frame Arrival: 140.0 ms");
  EXPECT_EQ(RealtimeTiming::snapshot(State{}), RealtimeLaunchTiming{});
}

TEST_F(RealtimeTimingTest, ListenerGetsEachPublishedSnapshotLaterOnTheMainExecutor) {
  std::vector<RealtimeLaunchTiming> received;
  timing->setListener(recorder(received));  // publishes the empty state
  at(0), timing->begin();
  at(10), timing->beginSession();  // not published
  at(30), timing->finishSession();
  // Three snapshots are queued by now, but none may arrive inside the calls that published them.
  EXPECT_TRUE(received.empty());
  orvina::testing::runUntilIdle(io);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], RealtimeLaunchTiming{});
  // begin() publishes a state with only a start stamp, which has no complete span and so equals
  // the empty snapshot.
  EXPECT_EQ(received[1], RealtimeLaunchTiming{});
  EXPECT_EQ(received[2].sessionMs, 20.0);
}

TEST_F(RealtimeTimingTest, ListenerSetAfterACompletedStartGetsItsSnapshotOnce) {
  runStart();
  at(2000), timing->finish("task-1");
  std::vector<RealtimeLaunchTiming> received;
  timing->setListener(recorder(received));
  orvina::testing::runUntilIdle(io);
  // The second run would catch a repeated delivery of the same snapshot.
  orvina::testing::runUntilIdle(io);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].totalMs, 2000.0);
}

TEST_F(RealtimeTimingTest, ReplacedOrRemovedListenerGetsNothingMore) {
  std::vector<RealtimeLaunchTiming> first;
  std::vector<RealtimeLaunchTiming> second;
  timing->setListener(recorder(first));
  runStart();
  // Replaces the first listener before the loop has run, so its queued deliveries must be dropped.
  // The second gets one snapshot of the current state, first frame included: 1850 - 600 = 1250.
  timing->setListener(recorder(second));
  orvina::testing::runUntilIdle(io);
  EXPECT_TRUE(first.empty());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].firstFrameMs, 1250.0);

  at(2000), timing->finish("task-1");
  // Removed before the loop runs again, so the finished start does not reach the second listener.
  timing->setListener(nullptr);
  orvina::testing::runUntilIdle(io);
  EXPECT_EQ(second.size(), 1u);

  // Deliveries still queued when the recorder goes are dropped.
  timing->setListener(recorder(second));
  // Setting the listener queued the current state, so a delivery is pending when the recorder is
  // destroyed; running it afterwards must not call the listener.
  timing.reset();
  orvina::testing::runUntilIdle(io);
  EXPECT_EQ(second.size(), 1u);
}

}  // namespace
}  // namespace quva
