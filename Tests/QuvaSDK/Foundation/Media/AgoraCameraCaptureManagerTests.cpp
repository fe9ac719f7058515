/*
 * Drives a camera manager that captures through the RTC engine, using a fake engine and a manual
 * clock. A start asks the engine to capture and then waits until the preview is ready, a failure
 * arrives, the caller cancels or ten seconds pass; the tests trigger these ends by hand and run
 * the io_context until idle after each step. The engine has to be initialised before the camera is
 * used, and the number of sleepers on the clock shows whether a readiness timeout is still
 * pending.
 */
#include "QuvaSDK/Foundation/Media/AgoraCameraCaptureManager.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/ManualClock.h"
#include "Platform/Async/Task.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeRtcManager.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/ScopedLogCapture.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::testing::runUntilIdle;
using orvina::testing::start;
using quva::testing::FakeRtcManager;

QuvaError errorOf(const std::exception_ptr& error) { return quva::testing::quvaErrorOf(error); }

class AgoraCameraCaptureManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start(io_, rtc_->initialize());
    runUntilIdle(io_);
  }

  // An awaitable starts suspended, so nothing reaches the engine until a test spawns it and runs
  // io_. The listeners write to the fixture, which therefore has to outlive the capture.
  boost::asio::awaitable<void> startCamera() {
    return camera_.start({1280, 720, VideoPixelFormat::nv12}, 24, "cam-1",
                         [this](const VideoFrame&) { ++frames_; },
                         [this](const QuvaError& error) { errors_.push_back(error); });
  }

  boost::asio::io_context io_;
  orvina::platform::ManualClock clock_;
  std::shared_ptr<FakeRtcManager> rtc_ = std::make_shared<FakeRtcManager>(io_.get_executor(), clock_, clock_);
  // Uses the members above it, so it is built after them and destroyed first. The 10s is the
  // readiness timeout that the timeout test approaches to within a millisecond.
  AgoraCameraCaptureManager camera_{rtc_, [] { return std::vector<CameraDevice>{{"cam-1", "Cam", true}}; }, 10s,
                                    io_.get_executor(), clock_};
  int frames_ = 0;
  int readyCalls_ = 0;
  std::vector<QuvaError> errors_;
};

TEST_F(AgoraCameraCaptureManagerTest, ReadyAtOnceReturnsWithoutASleeperLeft) {
  EXPECT_TRUE(camera_.suppliesRTCVideo());
  EXPECT_EQ(camera_.listCameraDevices().size(), 1u);
  camera_.setNativePreviewReadyListener([this] { ++readyCalls_; });
  const auto started = start(io_, startCamera());
  runUntilIdle(io_);
  // The request has gone out but start still waits for readiness; the single sleeper counted below
  // is its timeout.
  EXPECT_FALSE(started->done);
  EXPECT_EQ(rtc_->cameraConfiguration(), (RtcCameraConfiguration{"cam-1", 1280, 720, 24}));
  EXPECT_EQ(clock_.sleeperCount(), 1u);

  ASSERT_TRUE(rtc_->cameraPreviewReady());
  runUntilIdle(io_);
  ASSERT_TRUE(started->done);
  started->rethrow();
  EXPECT_EQ(readyCalls_, 1);
  // The timeout must be cancelled, not just ignored, or it would stay on the clock after a
  // successful start.
  EXPECT_EQ(clock_.sleeperCount(), 0u);
  EXPECT_EQ(frames_, 0);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(AgoraCameraCaptureManagerTest, NoReadinessTimesOutAndLeavesTheCaptureToTheCaller) {
  const auto started = start(io_, startCamera());
  runUntilIdle(io_);
  // 9999 ms is one millisecond short of the limit, so start must still be waiting; the next 1 ms
  // reaches 10 s exactly and ends it.
  clock_.advance(9999ms);
  runUntilIdle(io_);
  EXPECT_FALSE(started->done);
  clock_.advance(1ms);
  runUntilIdle(io_);
  ASSERT_TRUE(started->done);
  const auto error = errorOf(started->error);
  EXPECT_EQ(error, QuvaError(QuvaErrorCode::timeout, "Native camera capture did not become ready"));
  // A timed-out start does not stop the engine's capture. That is left to the caller, and the
  // error listener stays attached meanwhile.
  EXPECT_EQ(rtc_->count("stopCameraCapture"), 0u);

  // A late failure reaches only the error listener.
  const QuvaError late(QuvaErrorCode::rtcError, "camera lost");
  EXPECT_TRUE(rtc_->cameraFailed(late));
  EXPECT_EQ(errors_, std::vector<QuvaError>{late});
}

// A failure before readiness ends start with that error, whether the engine reports it or refuses
// the request outright; the error listener hears it once, and no timeout is waited out.
TEST_F(AgoraCameraCaptureManagerTest, FailureBeforeReadinessFailsStartAtOnce) {
  const QuvaError failure(QuvaErrorCode::rtcError, "camera busy");
  // Both rounds use the same manager without a stop between them, so a failed start must also
  // leave it ready to start again.
  for (const bool thrown : {false, true}) {
    SCOPED_TRACE(thrown ? "thrown" : "reported");
    errors_.clear();
    if (thrown) rtc_->failOnce("startCameraCapture", failure);
    const auto started = start(io_, startCamera());
    runUntilIdle(io_);
    // A refused request has already ended start by now, while a reported failure needs start to be
    // waiting first.
    if (!thrown) {
      EXPECT_FALSE(started->done);
      ASSERT_TRUE(rtc_->cameraFailed(failure));
      runUntilIdle(io_);
    }
    ASSERT_TRUE(started->done);
    EXPECT_EQ(errorOf(started->error), failure);
    EXPECT_EQ(errors_, std::vector<QuvaError>{failure});
    EXPECT_EQ(clock_.sleeperCount(), 0u);
  }
}

TEST_F(AgoraCameraCaptureManagerTest, CancelledCallerEndsWithTheCancellationError) {
  // Spawned as a Task because the test needs a handle to cancel. Joining it after it has ended
  // hands over the stored error.
  auto task = orvina::platform::Task<void>::spawn(io_.get_executor(), startCamera());
  runUntilIdle(io_);
  EXPECT_FALSE(task.done());
  task.cancel();
  runUntilIdle(io_);
  ASSERT_TRUE(task.done());
  const auto joined = start(io_, task.join());
  runUntilIdle(io_);
  EXPECT_TRUE(orvina::platform::isCancellation(joined->error));
  EXPECT_EQ(clock_.sleeperCount(), 0u);

}

TEST_F(AgoraCameraCaptureManagerTest, CommandsRunInOrderAndAFailingStopIsLoggedOnce) {
  quva::testing::ScopedLogCapture log(QuvaLoggerOption::business);
  start(io_, startCamera());
  runUntilIdle(io_);
  rtc_->cameraPreviewReady();
  runUntilIdle(io_);

  // Both commands are started before io_ runs again, so they wait together. The result has to
  // combine them: the camera from the switch, the size and rate from the update.
  const auto switched = start(io_, camera_.switchCamera("cam-2"));
  const auto updated = start(io_, camera_.updateFormat({640, 360, VideoPixelFormat::nv12}, 15));
  runUntilIdle(io_);
  switched->rethrow();
  updated->rethrow();
  EXPECT_EQ(rtc_->cameraConfiguration(), (RtcCameraConfiguration{"cam-2", 640, 360, 15}));

  const QuvaError refusal(QuvaErrorCode::rtcError, "no");
  rtc_->failOnce("switchCameraCapture", refusal);
  const auto refused = start(io_, camera_.switchCamera("cam-3"));
  runUntilIdle(io_);
  EXPECT_EQ(errorOf(refused->error), refusal);

  camera_.setNativePreviewReadyListener([this] { ++readyCalls_; });
  rtc_->failOnce("stopCameraCapture", QuvaError(QuvaErrorCode::rtcError, "engine gone"));
  const auto stopped = start(io_, camera_.stop());
  runUntilIdle(io_);
  ASSERT_TRUE(stopped->done);
  // Stop succeeds even though the engine refused; the failure goes to the log instead of the
  // caller.
  stopped->rethrow();
  const auto lines = log.sink->texts();
  // One line for the whole test also means that the refused switch, whose error went to its
  // caller, was not logged as well.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[Quva][Media] Failed to stop RTC camera capture: engine gone"), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace quva
