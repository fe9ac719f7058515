// Interaction sampling: the displayed-media mapping, and the one-at-a-time sender over a listener that
// the test holds and releases by hand on a polled io_context.

#include "Platform/Async/OneShot.h"
#include "QuvaSDK/Media/Interaction/InteractionController.h"
#include "QuvaSDK/Service/Realtime/InteractionCoordinateMapper.h"
#include "Support/AsyncTestSupport.h"
#include "Support/ScopedLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quva {
namespace {

using orvina::testing::runUntilIdle;

// Stands for broken coordinates and sizes; a NaN fails ordinary comparisons, so range checks can
// miss it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

RealtimeVideoFormat mediaFormat(std::int64_t width, std::int64_t height) {
  RealtimeVideoFormat format;
  format.width = width;
  format.height = height;
  format.fps = 30;
  return format;
}

// Checks the rectangle that the media covers in view coordinates. Sizes that are zero, negative,
// below one pixel or not finite must give no rectangle at all.
TEST(InteractionCoordinateMapperTest, PlacesTheMediaInsideTheView) {
  struct Case {
    const char* name;
    RealtimeSize viewport;
    RealtimeSize media;
    VideoContentMode mode;
    std::optional<InteractionRect> expected;
  };
  // Fit takes the smaller scale, 1000/1280 = 0.78125: the height becomes 562.5 and half of the
  // remaining 437.5 is the top offset, 218.75. Fill takes the larger scale, 1000/720: the width
  // becomes 1777.78 and the offset is negative, about -388.89, since the overflow is split between
  // both sides.
  const Case cases[] = {
      {"fit letterboxes", {1000, 1000}, {1280, 720}, VideoContentMode::fit, InteractionRect{0, 218.75, 1000, 562.5}},
      {"fill overflows", {1000, 1000}, {1280, 720}, VideoContentMode::fill,
       InteractionRect{-(1777.777777777778 - 1000) / 2, 0, 1777.777777777778, 1000}},
      {"zero viewport", {0, 1000}, {1280, 720}, VideoContentMode::fit, std::nullopt},
      {"negative viewport", {1000, -1}, {1280, 720}, VideoContentMode::fill, std::nullopt},
      {"media below one pixel", {1000, 1000}, {0.5, 720}, VideoContentMode::fit, std::nullopt},
      {"NaN viewport", {kNaN, 1000}, {1280, 720}, VideoContentMode::fit, std::nullopt},
      {"infinite media", {1000, 1000}, {std::numeric_limits<double>::infinity(), 720}, VideoContentMode::fill,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rect = InteractionCoordinateMapper::displayedFrame(c.viewport, c.media, c.mode);
    // Both sides must agree on whether there is a rectangle; after that, checking one of them is
    // enough before reading the values.
    ASSERT_EQ(rect.has_value(), c.expected.has_value());
    if (!rect) continue;
    EXPECT_NEAR(rect->x, c.expected->x, 1e-9);
    EXPECT_NEAR(rect->y, c.expected->y, 1e-9);
    EXPECT_NEAR(rect->width, c.expected->width, 1e-9);
    EXPECT_NEAR(rect->height, c.expected->height, 1e-9);
  }
}

// Records every call; a call waits for its gate when the test holds sends.
class RecordingListener {
 public:
  struct Call {
    std::string taskID;
    std::vector<RealtimePoint> points;
  };

  // The returned lambda captures the recorder, which must therefore outlive the controller. It is
  // also a coroutine, whose capture lives in the closure object, so that object has to stay alive
  // while a call is suspended.
  InteractionController::Listener listener() {
    return [this](std::string taskID, std::vector<RealtimePoint> points) -> boost::asio::awaitable<void> {
      // Recorded before the failure and the wait, so the list counts sends that were begun,
      // including failed and cancelled ones.
      calls.push_back({std::move(taskID), std::move(points)});
      if (failNext) {
        // Cleared before throwing, so exactly one call fails.
        failNext = false;
        throw QuvaError(QuvaErrorCode::rtcError, "RTC room is not joined");
      }
      if (holding) {
        // Each held call gets its own gate, which the test opens through releaseAll().
        auto gate = std::make_shared<orvina::platform::OneShot<bool>>();
        gates.push_back(gate);
        try {
          co_await gate->wait();
        } catch (...) {
          // Cancellation leaves the wait as an exception. It is counted and then passed on, so the
          // controller still sees its send end that way.
          ++cancelled;
          throw;
        }
      }
    };
  }

  // Opens the gates collected so far and forgets them, so a later call affects newer sends only.
  // The tests poll the io_context afterwards to let the sends go on.
  void releaseAll() {
    for (const auto& gate : gates) gate->set(true);
    gates.clear();
  }

  std::vector<Call> calls;
  std::vector<std::shared_ptr<orvina::platform::OneShot<bool>>> gates;
  bool holding = false;
  bool failNext = false;
  int cancelled = 0;
};

class InteractionControllerTest : public ::testing::Test {
 protected:
  // Polls once until idle and does not wait, so the operation must finish without outside help. A
  // submission does so even while the recorder holds its send, because submitting does not wait
  // for delivery.
  void run(boost::asio::awaitable<void> operation) {
    const auto outcome = orvina::testing::start(io_, std::move(operation));
    runUntilIdle(io_);
    ASSERT_TRUE(outcome->done);
    outcome->rethrow();
  }
  void submit(std::vector<RealtimePoint> points, RealtimeSize viewport = {1000, 1000},
              VideoContentMode mode = VideoContentMode::fit) {
    run(controller_->submitInteraction({std::move(points), viewport, mode}));
  }

  // The order of these three members matters: the controller uses the executor and the recorder's
  // listener, so it is declared last and destroyed first.
  boost::asio::io_context io_;
  RecordingListener recorder_;
  std::shared_ptr<InteractionController> controller_ =
      InteractionController::make(io_.get_executor(), recorder_.listener());
};

// Points arrive in view coordinates and leave as fractions of the displayed media. Fit drops
// points beside the picture, while fill clamps them to its edge.
TEST_F(InteractionControllerTest, SubmissionsAreNormalisedOntoTheDisplayedMedia) {
  struct Case {
    const char* name;
    std::vector<RealtimePoint> points;
    RealtimeSize viewport;
    VideoContentMode mode;
    std::optional<std::vector<RealtimePoint>> sent;  // none: nothing is sent
  };
  // With fit the picture spans y from 218.75 to 781.25, so (500, 100) is dropped and (0, 218.75)
  // becomes (0, 0). The far edges, x = 1000 and y = 781.25, already count as outside. With fill, x
  // = 0 gives 388.89 / 1777.78 = 0.21875, and (2000, -50) lies beyond the picture and is clamped
  // to (1, 0).
  const Case cases[] = {
      {"fit keeps points on the media", {{500, 500}, {500, 100}, {0, 218.75}}, {1000, 1000}, VideoContentMode::fit,
       std::vector<RealtimePoint>{{0.5, 0.5}, {0, 0}}},
      {"fit drops the maximum edges", {{1000, 500}, {500, 781.25}}, {1000, 1000}, VideoContentMode::fit, std::nullopt},
      {"fill keeps and clamps points off the media", {{0, 0}, {2000, -50}}, {1000, 1000}, VideoContentMode::fill,
       std::vector<RealtimePoint>{{0.21875, 0}, {1, 0}}},
      {"non-finite points are dropped", {{kNaN, 500}, {500, std::numeric_limits<double>::infinity()}, {500, 500}},
       {1000, 1000}, VideoContentMode::fit, std::vector<RealtimePoint>{{0.5, 0.5}}},
      {"a zero-sized viewport is ignored", {{0, 0}}, {0, 0}, VideoContentMode::fill, std::nullopt},
      {"a NaN viewport is ignored", {{0, 0}}, {kNaN, 100}, VideoContentMode::fill, std::nullopt},
      {"an empty batch is ignored", {}, {1000, 1000}, VideoContentMode::fill, std::nullopt},
  };
  // One interaction serves the whole table, so an ignored row must not disturb the rows after it.
  run(controller_->startInteraction("task-1", mediaFormat(1280, 720)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.calls.clear();
    submit(c.points, c.viewport, c.mode);
    if (!c.sent) {
      EXPECT_TRUE(recorder_.calls.empty());
      continue;
    }
    ASSERT_EQ(recorder_.calls.size(), 1u);
    EXPECT_EQ(recorder_.calls[0].taskID, "task-1");
    ASSERT_EQ(recorder_.calls[0].points.size(), c.sent->size());
    for (std::size_t i = 0; i < c.sent->size(); ++i) {
      EXPECT_NEAR(recorder_.calls[0].points[i].x, (*c.sent)[i].x, 1e-12);
      EXPECT_NEAR(recorder_.calls[0].points[i].y, (*c.sent)[i].y, 1e-12);
    }
  }
}

// Covers both sides of an interaction's life: a batch before the start and one after the stop.
TEST_F(InteractionControllerTest, NothingIsSentWithoutARunningInteraction) {
  submit({{500, 500}});
  run(controller_->startInteraction("task-1", mediaFormat(1280, 720)));
  run(controller_->stopInteraction());
  submit({{500, 500}});
  EXPECT_TRUE(recorder_.calls.empty());
}

// While a send is held, the waiting place has room for a single batch, and each newer batch
// replaces the one in it.
TEST_F(InteractionControllerTest, BatchesOvertakenDuringASendAreDroppedForTheNewest) {
  recorder_.holding = true;
  // The media has the same size as the default viewport, so normalising is a division by 1000 and
  // 400 becomes 0.4.
  run(controller_->startInteraction("task-1", mediaFormat(1000, 1000)));
  submit({{100, 100}});
  ASSERT_EQ(recorder_.calls.size(), 1u);
  submit({{200, 200}});
  submit({{300, 300}});
  submit({{400, 400}});
  EXPECT_EQ(recorder_.calls.size(), 1u);  // one send at a time

  recorder_.releaseAll();
  runUntilIdle(io_);
  ASSERT_EQ(recorder_.calls.size(), 2u);
  // Of the three batches submitted during the first send, 400 is the newest and goes next; 200 and
  // 300 are gone.
  EXPECT_EQ(recorder_.calls[1].points, (std::vector<RealtimePoint>{{0.4, 0.4}}));
  // With the second send finished as well, the unchanged count proves that the overtaken batches
  // were not merely delayed.
  recorder_.releaseAll();
  runUntilIdle(io_);
  EXPECT_EQ(recorder_.calls.size(), 2u);

  // The sender ended; a later batch starts a new one.
  submit({{500, 500}});
  EXPECT_EQ(recorder_.calls.size(), 3u);
  recorder_.releaseAll();
  runUntilIdle(io_);
}

// The stop must deal with two batches: the one being sent, which is cancelled, and the one waiting
// behind it, which is discarded.
TEST_F(InteractionControllerTest, StopCancelsTheSendInFlightAndSendsNothingMore) {
  recorder_.holding = true;
  run(controller_->startInteraction("task-1", mediaFormat(1000, 1000)));
  submit({{100, 100}});
  submit({{200, 200}});
  ASSERT_EQ(recorder_.calls.size(), 1u);
  run(controller_->stopInteraction());
  runUntilIdle(io_);
  EXPECT_EQ(recorder_.cancelled, 1);
  // A send that had survived the stop would continue now, so the unchanged count below is checked
  // after this release.
  recorder_.releaseAll();
  runUntilIdle(io_);
  EXPECT_EQ(recorder_.calls.size(), 1u);

  // A new interaction starts afresh with the new task.
  run(controller_->startInteraction("task-2", mediaFormat(1000, 1000)));
  submit({{300, 300}});
  ASSERT_EQ(recorder_.calls.size(), 2u);
  EXPECT_EQ(recorder_.calls[1].taskID, "task-2");
  recorder_.releaseAll();
  runUntilIdle(io_);
}

// The failing batch is lost and not retried, and the sender goes on with the next one. Both calls
// appear in the recorder because it notes a call before it throws.
TEST_F(InteractionControllerTest, AFailedSendIsLoggedOnceAndLaterBatchesStillGo) {
  testing::ScopedLogCapture capture(QuvaLoggerOption::business, QuvaEnvironment::global);
  run(controller_->startInteraction("task-1", mediaFormat(1000, 1000)));
  recorder_.failNext = true;
  submit({{100, 100}});
  submit({{200, 200}});
  ASSERT_EQ(recorder_.calls.size(), 2u);
  EXPECT_EQ(recorder_.calls[1].points, (std::vector<RealtimePoint>{{0.2, 0.2}}));
  // Compares the complete list of captured texts, so a second log entry for the same failure would
  // break the test.
  EXPECT_EQ(capture.sink->texts(),
            (std::vector<std::string>{
                "[Quva][Interaction] 发送交互轨迹失败，已丢弃当前采样帧 (Failed to Send Interaction Trajectory; "
                "Current Sample Dropped)\n[Quva][Interaction] └─ Reason: RTC room is not joined"}));
}

TEST_F(InteractionControllerTest, DiscardingTheControllerCancelsItsSender) {
  recorder_.holding = true;
  run(controller_->startInteraction("task-1", mediaFormat(1000, 1000)));
  submit({{100, 100}});
  // Drops the fixture's reference while a send is suspended. If that send kept the controller
  // alive, the cancellation counted below would not happen.
  controller_.reset();
  runUntilIdle(io_);
  EXPECT_EQ(recorder_.cancelled, 1);
}

}  // namespace
}  // namespace quva
