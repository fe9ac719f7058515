/*
 * Tests camera capture over V4L2 in two parts: tables for the choice of format and frame duration,
 * then the whole path from a fake device node through the backend and the capture manager to the
 * frame and error listeners. A test queues a picture on a fake camera, runs the io_context until
 * idle and reads what the listeners collected. The backend reaches the fakes by address, so a
 * capture must be stopped and the loop drained before the camera it uses goes away.
 */
#include "QuvaSDK/Foundation/Media/CameraCaptureManager.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/Media/V4l2CameraBackend.h"
#include "Support/AsyncTestSupport.h"
#include "Support/CameraPictures.h"
#include "Support/FakeV4l2Device.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/ScopedLogCapture.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quva {
namespace {

using orvina::platform::CameraFormat;
using orvina::platform::CameraFrameDurationRange;
using orvina::testing::FakeV4l2Camera;
using orvina::testing::Marker;
using orvina::testing::runUntilIdle;
using orvina::testing::start;
using quva::testing::expectQuvaError;

CameraFormat format(std::int32_t width, std::int32_t height, std::vector<CameraFrameDurationRange> ranges) {
  return CameraFormat{width, height, std::move(ranges), 0};
}

// The fastest rate comes first because it gives the shortest duration: fps(30, 1) is the range
// from 1/30 s to 1 s, and fps(25, 15) runs from 1/25 s to 1/15 s.
CameraFrameDurationRange fps(std::int32_t fastest, std::int32_t slowest) {
  return {MediaTime(1, fastest), MediaTime(1, slowest)};
}

TEST(CameraFormatSelectionTest, PicksTheWidestLargestFormatThatRunsTheRate) {
  struct Case {
    const char* name;
    std::vector<CameraFormat> formats;
    std::int64_t frameRate;
    // Empty when the selection has to throw; the duration is then not looked at.
    std::optional<std::pair<int, int>> chosen;
    std::optional<MediaTime> duration;
  };
  const auto r30 = fps(30, 1);
  // Aspect ranks before area: in the first row 1920x1440 has 2,764,800 pixels against 2,073,600
  // for 1920x1080, yet the 16:9 format wins. In the equal-areas row, r30 clamps 1/60 s to 1/30 s
  // and drops out, which leaves the second format to supply 1/60. The odd aspect, 1920x1200, is
  // 16:10 and fits neither accepted shape.
  const std::vector<Case> cases = {
      {"16:9 beats a larger 4:3", {format(1280, 720, {r30}), format(1920, 1080, {r30}), format(1920, 1440, {r30})}, 30,
       std::pair{1920, 1080}, MediaTime(1, 30)},
      {"larger than 1920 is never chosen", {format(3840, 2160, {r30}), format(1280, 720, {r30})}, 30,
       std::pair{1280, 720}, MediaTime(1, 30)},
      {"4:3 only", {format(640, 480, {r30}), format(1440, 1080, {r30})}, 30, std::pair{1440, 1080}, MediaTime(1, 30)},
      {"portrait counts by its sides", {format(1080, 1920, {r30})}, 30, std::pair{1080, 1920}, MediaTime(1, 30)},
      {"equal areas keep the first", {format(1920, 1080, {r30}), format(1920, 1080, {fps(60, 1)})}, 60,
       std::pair{1920, 1080}, MediaTime(1, 60)},
      {"a range that clamps below the rate is no candidate", {format(1920, 1080, {fps(25, 15)})}, 30, std::nullopt,
       std::nullopt},
      {"the first range that runs the rate", {format(1280, 720, {fps(25, 15), fps(30, 30)})}, 30, std::pair{1280, 720},
       MediaTime(1, 30)},
      {"odd aspect", {format(1920, 1200, {r30})}, 30, std::nullopt, std::nullopt},
      {"nothing", {}, 30, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.chosen) {
      // Caught by hand so that code and message are compared as one error. ADD_FAILURE records the
      // failure of a selection that should have thrown.
      try {
        CameraCaptureManager::selectFormat(c.formats, c.frameRate);
        ADD_FAILURE() << "selected a format";
      } catch (const QuvaError& error) {
        EXPECT_EQ(error, QuvaError(QuvaErrorCode::mediaError, "The camera does not support a compatible 16:9 or 4:3 "
                                                              "format at the requested frame rate"));
      }
      continue;
    }
    const auto selection = CameraCaptureManager::selectFormat(c.formats, c.frameRate);
    EXPECT_EQ(std::pair(int(selection.format.width), int(selection.format.height)), *c.chosen);
    EXPECT_EQ(selection.frameDuration, *c.duration);
  }
}

TEST(CameraFormatSelectionTest, FrameDurationClampsAndChecksTheRate) {
  struct Case {
    std::int64_t rate;
    MediaTime minimum;
    MediaTime maximum;
    std::optional<MediaTime> expected;
  };
  // The wanted duration, one over the rate, is clamped into the range and kept only if it still
  // runs the rate. For 15 fps in 1/60 to 1/30 s, 1/15 s clamps to 1/30 s, which is 30 fps, so
  // there is no result. A zero rate, a zero or invalid minimum and a reversed range also give an
  // empty result rather than an error.
  const std::vector<Case> cases = {
      {30, MediaTime(1, 30), MediaTime(1, 1), MediaTime(1, 30)},
      {30, MediaTime(1, 25), MediaTime(1, 15), std::nullopt},  // clamps to 1/25 s: 5 frames a second off
      {15, MediaTime(1, 60), MediaTime(1, 30), std::nullopt},
      {30, MediaTime(1001, 30000), MediaTime(1001, 30000), std::nullopt},  // 29.97 is not 30
      {0, MediaTime(1, 30), MediaTime(1, 1), std::nullopt},
      {30, MediaTime(0, 1), MediaTime(1, 1), std::nullopt},
      {30, MediaTime(1, 1), MediaTime(1, 30), std::nullopt},  // maximum below minimum
      {30, MediaTime::invalid(), MediaTime(1, 1), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CameraCaptureManager::captureFrameDuration(c.rate, c.minimum, c.maximum), c.expected)
        << c.rate << " in " << c.minimum.seconds() << "..." << c.maximum.seconds();
  }
}

// Two cameras on fake V4L2 nodes of a temporary device directory.
class CameraCaptureManagerTest : public ::testing::Test {
 protected:
  // All sizes are 16:9 and run at 30 and 15 fps, so area alone decides the choice. MJPEG has to
  // stay the last format, because one test removes it with pop_back to leave a YUYV-only camera.
  static FakeV4l2Camera::Options cameraOptions(std::string busInfo) {
    FakeV4l2Camera::Options options;
    options.busInfo = std::move(busInfo);
    const std::vector<v4l2_fract> rates = {{1, 30}, {1, 15}};
    options.formats = {{V4L2_PIX_FMT_YUYV, {{640, 360, rates}, {320, 180, rates}}},
                       {V4L2_PIX_FMT_MJPEG, {{1280, 720, rates}}}};
    return options;
  }

  void SetUp() override {
    std::filesystem::create_directories(directory_);
    // Empty ordinary files, there so that the backend finds two nodes in the directory; opening
    // them goes to the fake cameras.
    std::ofstream(directory_ / "video0");
    std::ofstream(directory_ / "video1");
  }
  void TearDown() override {
    // Runs after every test, including those that have already stopped, so a repeated stop must be
    // harmless. The loop is drained after the stop and again after the manager is destroyed, so
    // that pending handlers finish while the fakes still exist.
    const auto stopped = start(io_, manager_->stop());
    runUntilIdle(io_);
    manager_.reset();
    runUntilIdle(io_);
    std::filesystem::remove_all(directory_);
  }

  std::string cameraID(int node) {
    // Takes the id from the current backend's listing, so it stays right after a test swaps the
    // backend. at() throws for a node that is not listed instead of reading past the end.
    return cameraDevices(backend_->listCameras()).at(std::size_t(node)).id;
  }

  // Asks for 30 fps and rethrows a failed start, so a test that calls this can rely on a running
  // capture. The listeners append to frames_ and errors_, which a test has to clear before it
  // starts a second capture.
  std::shared_ptr<void> startCapture(VideoFormat wanted, int node = 0) {
    auto outcome = start(io_, manager_->start(wanted, 30, cameraID(node),
                                              [this](const VideoFrame& frame) { frames_.push_back(frame); },
                                              [this](const QuvaError& error) { errors_.push_back(error); }));
    runUntilIdle(io_);
    EXPECT_TRUE(outcome->done);
    outcome->rethrow();
    return outcome;
  }

  void capture(FakeV4l2Camera& camera, std::vector<std::uint8_t> bytes, std::int64_t timestampUs) {
    // A failed ASSERT leaves only this helper, not the test that called it, so callers still check
    // how many frames arrived.
    ASSERT_TRUE(camera.capture({std::move(bytes), std::nullopt, std::nullopt, 0, timestampUs}));
    runUntilIdle(io_);
  }

  static std::uint8_t lumaAt(const VideoFrame& frame, int x, int y) {
    // Plane 0 of NV12 holds one brightness byte per pixel. Rows are stepped by the stride, which
    // may be larger than the width.
    return frame.planes()[0].bytes()[std::size_t(y * frame.planes()[0].stride() + x)];
  }

  boost::asio::io_context io_;
  orvina::platform::ManualClock clock_;
  // The process id keeps test programs that run at the same time out of each other's directory.
  const std::filesystem::path directory_ =
      std::filesystem::temp_directory_path() / ("camera-capture-" + std::to_string(::getpid()));
  // Both fakes stand above the backend and the manager, so they are destroyed after them; the
  // opener keeps their addresses.
  FakeV4l2Camera first_{cameraOptions("usb-1")};
  FakeV4l2Camera second_{cameraOptions("usb-2")};
  std::shared_ptr<orvina::platform::V4l2CameraBackend> backend_ = std::make_shared<orvina::platform::V4l2CameraBackend>(
      orvina::platform::V4l2Directories{
          directory_, directory_ / "sys",
          orvina::testing::fakeV4l2Opener({{directory_ / "video0", &first_}, {directory_ / "video1", &second_}})},
      clock_);
  std::unique_ptr<CameraCaptureManager> manager_ = std::make_unique<CameraCaptureManager>(backend_, io_.get_executor());
  std::vector<VideoFrame> frames_;
  std::vector<QuvaError> errors_;
};

TEST_F(CameraCaptureManagerTest, DeliversYuyvAndMjpegAtTheRequestedSize) {
  EXPECT_FALSE(manager_->suppliesRTCVideo());
  EXPECT_EQ(manager_->listCameraDevices().size(), 2u);
  // 16:9 at 30 fps: the larger MJPEG 1280x720 is chosen, and scaled down to the request.
  startCapture({640, 360, VideoPixelFormat::nv12});
  // The larger area wins even though YUYV offers the exact size: 1280x720 is 921,600 pixels
  // against 230,400 for 640x360.
  EXPECT_EQ(first_.format().pixelformat, V4L2_PIX_FMT_MJPEG);
  EXPECT_EQ(first_.format().width, 1280u);
  EXPECT_EQ(first_.interval().denominator, 30u);
  capture(first_, orvina::testing::mjpegPicture(1280, 720, {640, 360, 64}), 1'000'000);
  ASSERT_EQ(frames_.size(), 1u);
  const auto& frame = frames_[0];
  EXPECT_EQ(frame.format(), (VideoFormat{640, 360, VideoPixelFormat::nv12}));
  EXPECT_EQ(frame.timestampUs(), 1'000'000);
  EXPECT_EQ(frame.planes()[0].stride(), 640);
  // The colour plane starts right after 640 x 360 = 230,400 brightness bytes, so there is no
  // padding between the planes.
  EXPECT_EQ(frame.planes()[1].byteOffset(), 640 * 360);
  // Scaling halves both axes: the marker placed at 640,360 with side 64 lands at 320,180 with side
  // 32. The point 330,190 lies inside it and 100,100 lies in the field. The tolerance of 3 allows
  // for JPEG loss and scaling.
  EXPECT_NEAR(lumaAt(frame, 330, 190), orvina::testing::kMarkerLuma, 3);
  EXPECT_NEAR(lumaAt(frame, 100, 100), orvina::testing::kFieldLuma, 3);

  // The same camera offering only YUYV at the requested size: no scaling, same marker.
  const auto stopped = start(io_, manager_->stop());
  runUntilIdle(io_);
  auto options = cameraOptions("usb-1");
  options.formats.pop_back();
  FakeV4l2Camera yuyvOnly(options);
  backend_ = std::make_shared<orvina::platform::V4l2CameraBackend>(
      orvina::platform::V4l2Directories{directory_, directory_ / "sys",
                                        orvina::testing::fakeV4l2Opener({{directory_ / "video0", &yuyvOnly}})},
      clock_);
  manager_ = std::make_unique<CameraCaptureManager>(backend_, io_.get_executor());
  frames_.clear();
  startCapture({640, 360, VideoPixelFormat::nv12});
  capture(yuyvOnly, orvina::testing::yuyvPicture(640, 360, {100, 50, 8}), 2'000'000);
  ASSERT_EQ(frames_.size(), 1u);
  // Without JPEG or scaling the values match exactly. The marker covers x from 100 to 107, so 103
  // is inside and 99 is the pixel just left of its edge.
  EXPECT_EQ(lumaAt(frames_[0], 103, 53), orvina::testing::kMarkerLuma);
  EXPECT_EQ(lumaAt(frames_[0], 99, 53), orvina::testing::kFieldLuma);
  // 128 is the neutral chroma value, so a grey picture stays free of colour.
  EXPECT_EQ(frames_[0].planes()[1].bytes()[0], 128);
  const auto done = start(io_, manager_->stop());  // before the camera goes
  runUntilIdle(io_);
}

TEST_F(CameraCaptureManagerTest, EqualTimestampsAreDeliveredOnce) {
  startCapture({640, 360, VideoPixelFormat::nv12});
  const auto picture = orvina::testing::mjpegPicture(1280, 720, {0, 0, 16});
  // A frame passes only if it is later than the last one delivered: the second 5,000 and the step
  // back to 4,000 are both dropped, which leaves 5,000 and 6,000.
  for (const std::int64_t time : {5'000, 5'000, 4'000, 6'000}) capture(first_, picture, time);
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(frames_[1].timestampUs(), 6'000);
}

// A second start fails and leaves the running capture alone; a busy camera cannot be attached; a
// failed switch keeps the old camera.
TEST_F(CameraCaptureManagerTest, RefusalsLeaveTheRunningCaptureAlone) {
  second_.setBusy(true);
  auto busy = start(io_, manager_->start({640, 360, VideoPixelFormat::nv12}, 30, cameraID(1), {}, {}));
  runUntilIdle(io_);
  ASSERT_TRUE(busy->done);
  expectQuvaError([&] { busy->rethrow(); }, QuvaErrorCode::mediaError, "Failed to attach the requested camera");
  // A failed attach must give back what it opened, or the node would stay held by a capture that
  // never began.
  EXPECT_EQ(second_.openDevices(), 0u);

  startCapture({640, 360, VideoPixelFormat::nv12});
  // Passes empty listeners on purpose: the frame captured afterwards still reaches the first
  // start's listener, so the refused call has not replaced it.
  auto again = start(io_, manager_->start({640, 360, VideoPixelFormat::nv12}, 30, cameraID(0), {}, {}));
  runUntilIdle(io_);
  expectQuvaError([&] { again->rethrow(); }, QuvaErrorCode::mediaError, "Camera capture is already running");
  const auto picture = orvina::testing::mjpegPicture(1280, 720, {0, 0, 16});
  // The timestamps in this test rise from 1 to 3 across both cameras, because a repeated one would
  // be dropped and spoil the counts.
  capture(first_, picture, 1);

  const auto switched = start(io_, manager_->switchCamera(cameraID(1)));
  runUntilIdle(io_);
  expectQuvaError([&] { switched->rethrow(); }, QuvaErrorCode::mediaError, "Failed to attach the requested camera");
  // Shows that the failed switch left the old camera attached and streaming, not merely open.
  capture(first_, picture, 2);
  EXPECT_EQ(frames_.size(), 2u);
  EXPECT_TRUE(errors_.empty());

  second_.setBusy(false);
  const auto moved = start(io_, manager_->switchCamera(cameraID(1)));
  runUntilIdle(io_);
  moved->rethrow();
  // Once a switch succeeds, the old camera is closed, and the next frame comes from the new one
  // through the same listener.
  EXPECT_EQ(first_.openDevices(), 0u);
  capture(second_, picture, 3);
  EXPECT_EQ(frames_.size(), 3u);
}

// The requested size is refused only where no frame could be made of it: odd, not positive, or
// beyond the converter's 32-bit sides. Large even sizes start.
TEST_F(CameraCaptureManagerTest, StartRefusesOnlySizesNoFrameCanHave) {
  // NV12 stores colour at half resolution, so both sides must be even. 2,147,483,646 is the
  // largest even value in a signed 32-bit integer. 2,147,483,648 is even and positive as well, so
  // only the range check can refuse it.
  const struct {
    std::int64_t width, height;
    bool starts;
  } cases[] = {{640, 360, true},       {16386, 9216, true},  {9216, 16386, true},    {2'147'483'646, 2, true},
               {321, 180, false},      {640, 0, false},      {-640, 360, false},     {2'147'483'648, 360, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto outcome =
        start(io_, manager_->start({c.width, c.height, VideoPixelFormat::nv12}, 30, cameraID(0), {}, {}));
    runUntilIdle(io_);
    ASSERT_TRUE(outcome->done);
    if (c.starts) {
      EXPECT_NO_THROW(outcome->rethrow());
    } else {
      expectQuvaError([&] { outcome->rethrow(); }, QuvaErrorCode::mediaError, "Camera capture format is invalid");
    }
    EXPECT_EQ(first_.streaming(), c.starts);
    // Needed in each round, since a capture left running would make the next start fail for being
    // already running. After a refused start it has nothing to stop.
    const auto stopped = start(io_, manager_->stop());
    runUntilIdle(io_);
  }
}

TEST_F(CameraCaptureManagerTest, SizeOnlyUpdateTouchesNothingAndARateChangeReconfigures) {
  startCapture({640, 360, VideoPixelFormat::nv12});
  // A baseline of the device calls so far. A change of size alone must add none: the camera keeps
  // its 1280x720 mode and just the scaling target changes, as the 320-wide frame below shows.
  const auto controls = first_.controlCount();
  const auto updated = start(io_, manager_->updateFormat({320, 180, VideoPixelFormat::nv12}, 30));
  runUntilIdle(io_);
  updated->rethrow();
  EXPECT_EQ(first_.controlCount(), controls);
  capture(first_, orvina::testing::mjpegPicture(1280, 720, {0, 0, 16}), 1);
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0].format().width, 320);

  const auto slower = start(io_, manager_->updateFormat({320, 180, VideoPixelFormat::nv12}, 15));
  runUntilIdle(io_);
  slower->rethrow();
  // The rate is a setting of the device, so this update does reach the camera, and streaming must
  // be on again afterwards.
  EXPECT_EQ(first_.interval().denominator, 15u);
  EXPECT_TRUE(first_.streaming());

  // 321 is odd and refused as in a start, but under the update's own message.
  const auto bad = start(io_, manager_->updateFormat({321, 180, VideoPixelFormat::nv12}, 15));
  runUntilIdle(io_);
  expectQuvaError([&] { bad->rethrow(); }, QuvaErrorCode::mediaError, "Camera output format is invalid");
}

TEST_F(CameraCaptureManagerTest, UnplugIsReportedOnceAndStopLeavesNothingBehind) {
  // The device can vanish in two ways, as an error from a call or as a hang-up from the poll. Both
  // have to end in the same single error.
  for (const bool throughPoll : {false, true}) {
    SCOPED_TRACE(throughPoll ? "POLLHUP" : "ENODEV");
    FakeV4l2Camera camera(cameraOptions("usb-1"));
    backend_ = std::make_shared<orvina::platform::V4l2CameraBackend>(
        orvina::platform::V4l2Directories{directory_, directory_ / "sys",
                                          orvina::testing::fakeV4l2Opener({{directory_ / "video0", &camera}})},
        clock_);
    manager_ = std::make_unique<CameraCaptureManager>(backend_, io_.get_executor());
    errors_.clear();
    startCapture({640, 360, VideoPixelFormat::nv12});
    camera.unplug(throughPoll);
    runUntilIdle(io_);
    EXPECT_EQ(errors_, std::vector<QuvaError>{QuvaError(QuvaErrorCode::mediaError, "The active camera was disconnected")});
    // Nothing keeps waking up for a dead node.
    const auto controls = camera.controlCount();
    // Zero means no handler ran, so no wait on the dead node was set up again. The unchanged call
    // count confirms it from the device's side.
    EXPECT_EQ(runUntilIdle(io_), 0u);
    EXPECT_EQ(camera.controlCount(), controls);

    const auto stopped = start(io_, manager_->stop());
    runUntilIdle(io_);
    EXPECT_EQ(camera.openDevices(), 0u);
    EXPECT_EQ(camera.mappedBuffers(), 0u);
    // Destroys the manager that used this round's camera before that camera goes out of scope at
    // the closing brace.
    manager_ = std::make_unique<CameraCaptureManager>(backend_, io_.get_executor());
  }

  // After stop no frame reaches the listener, and the device is closed and unmapped.
  backend_ = std::make_shared<orvina::platform::V4l2CameraBackend>(
      orvina::platform::V4l2Directories{directory_, directory_ / "sys",
                                        orvina::testing::fakeV4l2Opener({{directory_ / "video0", &first_}})},
      clock_);
  manager_ = std::make_unique<CameraCaptureManager>(backend_, io_.get_executor());
  frames_.clear();
  startCapture({640, 360, VideoPixelFormat::nv12});
  const auto picture = orvina::testing::mjpegPicture(1280, 720, {0, 0, 16});
  // Queued directly instead of through the capture helper, which would drain the loop; here the
  // picture has to be still pending when the stop begins.
  ASSERT_TRUE(first_.capture({picture, std::nullopt, std::nullopt, 0, 1}));
  const auto stopped = start(io_, manager_->stop());
  std::size_t deliveredBeforeStopReturned = 0;
  // Runs one handler at a time and notes the frame count after each, so the last value is the
  // count at the moment stop finished. Whether the pending picture is delivered before that is
  // left open; after it, the count must not grow.
  while (!stopped->done) {
    // An io_context that has run out of work stays stopped, and run_one would then return at once
    // without doing anything.
    io_.restart();
    io_.run_one();
    deliveredBeforeStopReturned = frames_.size();
  }
  runUntilIdle(io_);
  EXPECT_EQ(frames_.size(), deliveredBeforeStopReturned);
  EXPECT_FALSE(first_.capture({picture, std::nullopt, std::nullopt, 0, 2}));
  EXPECT_EQ(first_.openDevices(), 0u);
  EXPECT_EQ(first_.mappedBuffers(), 0u);
  // Unmapping alone is not enough: the buffers must also be given back to the driver, which is
  // counted separately.
  EXPECT_EQ(first_.allocatedBuffers(), 0u);
  EXPECT_FALSE(first_.streaming());
}

TEST_F(CameraCaptureManagerTest, AFailingListenerIsLoggedOnceAndCaptureGoesOn) {
  quva::testing::ScopedLogCapture log(QuvaLoggerOption::business, QuvaEnvironment::global);
  int calls = 0;
  const auto started = start(io_, manager_->start({640, 360, VideoPixelFormat::nv12}, 30, cameraID(0),
                                                  [&](const VideoFrame&) {
                                                    // Counted before the throw, so the total shows how
                                                    // often the listener was reached, not how often it
                                                    // succeeded.
                                                    ++calls;
                                                    throw QuvaError(QuvaErrorCode::rtcError, "push refused");
                                                  },
                                                  [](const QuvaError&) {}));
  runUntilIdle(io_);
  started->rethrow();
  const auto picture = orvina::testing::mjpegPicture(1280, 720, {0, 0, 16});
  capture(first_, picture, 1);
  capture(first_, picture, 2);
  // Both pictures reach the listener although it throws each time, so one failure neither stops
  // the capture nor detaches the listener.
  EXPECT_EQ(calls, 2);
  // This is one log entry whose text spans two lines, not two entries. The second failure adds
  // nothing, so a listener that fails on each frame does not flood the log.
  EXPECT_EQ(log.sink->texts(), std::vector<std::string>{"[Quva][Media] 摄像头帧处理失败 (Camera Frame Processing Failed)\n"
                                                        "[Quva][Media] └─ Reason: push refused"});
}

}  // namespace
}  // namespace quva
