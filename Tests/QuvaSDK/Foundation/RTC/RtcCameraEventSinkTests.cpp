/*
 * Tests the sink that turns engine camera callbacks into at most one readiness and one failure per
 * session. A session is opened with two callables; engine callbacks decide the result, and a job
 * posted to the executor calls one of them. Tests therefore fire callbacks first and drain the
 * queue afterwards. A session can fail, end or be replaced while a job is queued, and such a job
 * must then stay silent.
 */
#include "QuvaSDK/Foundation/RTC/RtcCameraEventSink.h"

#include "Support/AsyncTestSupport.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quva {
namespace {

using orvina::testing::runUntilIdle;
using State = RtcLocalVideoStreamState;
constexpr auto kCamera = RtcVideoSourceType::cameraPrimary;

class RtcCameraEventSinkTest : public ::testing::Test {
 protected:
  // Opens a session whose callables append "<name> ready" or "<name> failed: <message>".
  void begin(const std::string& name) {
    sink_->beginSession([this, name] { log_.push_back(name + " ready"); },
                        [this, name](const QuvaError& error) { log_.push_back(name + " failed: " + error.message()); });
  }
  // Runs the queued jobs and empties the log, so each check sees only what was logged since the
  // last drain.
  std::vector<std::string> drain() {
    runUntilIdle(io_);
    return std::exchange(log_, {});
  }

  boost::asio::io_context io_;
  std::shared_ptr<RtcCameraEventSink> sink_ = RtcCameraEventSink::create(io_.get_executor());
  std::vector<std::string> log_;
};

TEST_F(RtcCameraEventSinkTest, ReadinessIsReportedOnceOnTheQueue) {
  begin("a");
  // A frame of width 0 does not count as a picture, so this session still waits for a readiness
  // signal.
  sink_->onFirstLocalVideoFrame(0, 720, 10, kCamera);  // no picture yet
  EXPECT_TRUE(drain().empty());
  sink_->onLocalVideoStateChanged(State::capturing, 0, kCamera);
  EXPECT_TRUE(log_.empty()) << "called on the queue, not inside the engine callback";
  EXPECT_EQ(drain(), std::vector<std::string>{"a ready"});

  // This session has already reported readiness, so a real first frame and a further state add
  // nothing.
  sink_->onFirstLocalVideoFrame(1280, 720, 10, kCamera);
  sink_->onLocalVideoStateChanged(State::encoding, 0, kCamera);
  EXPECT_TRUE(drain().empty());
}

// Both signals arrive before the queue runs, so the second must be held back even though the first
// has not been delivered yet.
TEST_F(RtcCameraEventSinkTest, FirstFrameThenCapturingCallsReadyOnce) {
  begin("a");
  sink_->onFirstLocalVideoFrame(1280, 720, 10, kCamera);
  sink_->onLocalVideoStateChanged(State::capturing, 0, kCamera);
  EXPECT_EQ(drain(), std::vector<std::string>{"a ready"});
}

TEST_F(RtcCameraEventSinkTest, FailureIsReportedOnceAndEndsReadiness) {
  begin("a");
  sink_->onLocalVideoStateChanged(State::capturing, 0, kCamera);
  EXPECT_EQ(drain(), std::vector<std::string>{"a ready"});
  sink_->onLocalVideoStateChanged(State::failed, 4, kCamera);
  // Only the first failure counts, so reason 5 never shows up in the log.
  sink_->onLocalVideoStateChanged(State::failed, 5, kCamera);
  EXPECT_EQ(drain(), std::vector<std::string>{"a failed: Agora camera capture failed (reason: 4)"});

  // A readiness still queued when the session fails is not delivered.
  begin("c");
  sink_->onLocalVideoStateChanged(State::capturing, 0, kCamera);
  sink_->onLocalVideoStateChanged(State::failed, 2, kCamera);
  EXPECT_EQ(drain(), std::vector<std::string>{"c failed: Agora camera capture failed (reason: 2)"});

  // A new session starts afresh: the failure of the one before does not keep this one from
  // reporting its own.
  begin("b");
  sink_->onLocalVideoStateChanged(State::failed, 3, kCamera);
  sink_->onLocalVideoStateChanged(State::capturing, 0, kCamera);  // a failed session is never ready
  sink_->onFirstLocalVideoFrame(1280, 720, 10, kCamera);
  EXPECT_EQ(drain(), std::vector<std::string>{"b failed: Agora camera capture failed (reason: 3)"});
}

// The log of the other tests keeps only the message text, so this one stores the error itself to
// compare its code.
TEST_F(RtcCameraEventSinkTest, FailureCarriesTheMediaErrorCode) {
  std::optional<QuvaError> received;
  sink_->beginSession([] {}, [&](const QuvaError& error) { received = error; });
  sink_->onLocalVideoStateChanged(State::failed, 7, kCamera);
  runUntilIdle(io_);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, QuvaError(QuvaErrorCode::mediaError, "Agora camera capture failed (reason: 7)"));
}

TEST_F(RtcCameraEventSinkTest, QueuedJobsOfAReplacedOrEndedSessionCallNothing) {
  begin("a");
  sink_->onLocalVideoStateChanged(State::capturing, 0, kCamera);
  // Replaces the session while its readiness is queued. Nobody is told: the first session is over,
  // and the signal did not belong to the second.
  begin("b");
  EXPECT_TRUE(drain().empty());

  // Queues a failure for the second session, which endSession() then silences before the queue
  // runs.
  sink_->reportFailure(QuvaError(QuvaErrorCode::mediaError, "gone"));
  sink_->endSession();
  EXPECT_TRUE(drain().empty());

  sink_->onLocalVideoStateChanged(State::capturing, 0, kCamera);  // no session: nothing to tell
  EXPECT_TRUE(drain().empty());
}

// The session follows the primary camera alone, so even a failure of another source is no concern
// of it. A stopped primary camera is neither ready nor failed.
TEST_F(RtcCameraEventSinkTest, OtherSourcesAndStoppedStatesAreIgnored) {
  begin("a");
  sink_->onFirstLocalVideoFrame(1280, 720, 10, RtcVideoSourceType::cameraSecondary);
  sink_->onLocalVideoStateChanged(State::capturing, 0, RtcVideoSourceType::screen);
  sink_->onLocalVideoStateChanged(State::failed, 1, RtcVideoSourceType::cameraSecondary);
  sink_->onLocalVideoStateChanged(State::stopped, 0, kCamera);
  EXPECT_TRUE(drain().empty());
}

TEST_F(RtcCameraEventSinkTest, JobsQueuedBeforeTheSinkIsGoneDoNothing) {
  begin("a");
  sink_->onLocalVideoStateChanged(State::capturing, 0, kCamera);
  // Drops the sink while the job is queued. The job must not keep the session going, so the log
  // stays empty.
  sink_.reset();
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace quva
