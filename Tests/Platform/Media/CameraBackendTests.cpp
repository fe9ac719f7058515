/*
 * Runs camera back-ends through listing, opening, configuring, streaming and stopping, and checks
 * the frames that reach the handler. One parameterised test holds the V4L2 back-end on a fake
 * node, the synthetic camera and an optional real device to the same contract. The remaining tests
 * use the fake node to try format filtering, damaged buffers, MJPEG without Huffman tables,
 * timestamps and a busy device. Frames arrive while the test runs its io_context, so each test
 * first makes a picture and then runs the context before it looks at the results.
 */
#include "Platform/Async/ManualClock.h"
#include "Platform/Logging/LogSink.h"
#include "Platform/Media/SyntheticCameraBackend.h"
#include "Platform/Media/V4l2CameraBackend.h"
#include "Support/AsyncTestSupport.h"
#include "Support/CameraPictures.h"
#include "Support/FakeV4l2Device.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orvina::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeV4l2Camera;
using testing::runUntilIdle;

// Two usable formats, one with a codec that cannot be converted and one with an odd width. Tests
// rely on the order: once the unusable ones are left out, formats()[0] is YUYV at 640x360 and
// formats()[1] is MJPEG at 1280x720.
FakeV4l2Camera::Options usbCamera() {
  FakeV4l2Camera::Options options;
  options.card = "USB Camera";
  options.busInfo = "usb-0000:00:14.0-2";
  const std::vector<v4l2_fract> rates = {{1, 30}, {1, 15}};
  options.formats = {{V4L2_PIX_FMT_YUYV, {{640, 360, rates}}},
                     {V4L2_PIX_FMT_H264, {{1920, 1080, rates}}},  // nothing we can turn into NV12
                     {V4L2_PIX_FMT_MJPEG, {{1280, 720, rates}, {641, 360, rates}}}};
  return options;
}

// A device directory with one fake node, video0.
struct FakeNode {
  explicit FakeNode(FakeV4l2Camera::Options options = usbCamera()) : camera(std::move(options)) {
    std::filesystem::create_directories(directory);
    // The empty file gives the directory listing an entry to find; opening that path goes to the
    // fake camera through the opener in directories().
    std::ofstream(directory / "video0");
  }
  ~FakeNode() { std::filesystem::remove_all(directory); }
  // The opener holds the address of camera, so the FakeNode must outlive the back-ends and inputs
  // made from it. The sys directory is named but not created by this struct.
  V4l2Directories directories() { return {directory, directory / "sys", testing::fakeV4l2Opener({{directory / "video0", &camera}})}; }

  // The process id keeps test processes that run at the same time apart. Two FakeNodes alive in
  // one process would share the directory, and the first one destroyed would remove it for both.
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("camera-backend-" + std::to_string(::getpid()));
  FakeV4l2Camera camera;
};

// The contract every back-end keeps, run against the fake V4L2 node, the synthetic camera and, where
// QUVA_TEST_V4L2_DEVICE names a capture node, a real camera.
enum class Kind { fakeV4l2, synthetic, realV4l2 };

// Holds what one run of the contract needs: SetUp picks the back-end for the parameter, and
// produce makes that back-end deliver a picture.
class CameraBackendConformanceTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case Kind::fakeV4l2:
        // The fake node and the synthetic camera run on the manual clock, so their time moves when
        // the test says so. A real device delivers in real time and gets the system clock.
        backend_ = std::make_shared<V4l2CameraBackend>(node_.directories(), clock_);
        break;
      case Kind::synthetic:
        backend_ = std::make_shared<SyntheticCameraBackend>(clock_, clock_);
        break;
      case Kind::realV4l2: {
        const char* device = std::getenv("QUVA_TEST_V4L2_DEVICE");
        // A skip in SetUp also keeps the test body from running, so backend_ may stay null here.
        // An empty variable counts as unset.
        if (!device || !*device) GTEST_SKIP() << "QUVA_TEST_V4L2_DEVICE names no capture node";
        const std::filesystem::path path(device);
        backend_ = std::make_shared<V4l2CameraBackend>(V4l2Directories{path.parent_path()}, SystemClock::shared());
        break;
      }
    }
  }

  // Makes the camera produce one picture and runs until it arrives (or gives up).
  void produce(const CameraFormat& format) {
    switch (GetParam()) {
      case Kind::fakeV4l2:
        // The picture is encoded as the chosen format asks, YUYV or else MJPEG, at that format's
        // size. Incrementing time_ gives the pictures the times 1001, 1002 and so on, which the
        // check for growing host times needs. A failed assertion here leaves produce but not the
        // test that called it.
        ASSERT_TRUE(node_.camera.capture({format.nativeCode == V4L2_PIX_FMT_YUYV
                                              ? testing::yuyvPicture(format.width, format.height, {})
                                              : testing::mjpegPicture(format.width, format.height, {}),
                                          std::nullopt, std::nullopt, 0, ++time_}));
        runUntilIdle(io_);
        break;
      case Kind::synthetic:
        // The synthetic camera is timed by the manual clock, so without this step no further frame
        // would come due.
        clock_.advance(1s);
        runUntilIdle(io_);
        break;
      case Kind::realV4l2:
        // An io_context that has run out of work stays stopped, and run_for would return at once
        // without the restart. The wait is limited to three seconds, so a silent camera cannot
        // hang the test.
        io_.restart();
        io_.run_for(3s);
        break;
    }
  }

  boost::asio::io_context io_;
  ManualClock clock_;
  FakeNode node_;
  // Members are destroyed in reverse order, so the back-end goes before the node whose camera it
  // reaches, and before the clock and the io_context.
  std::shared_ptr<CameraBackend> backend_;
  std::int64_t time_ = 1'000;
};

INSTANTIATE_TEST_SUITE_P(Backends, CameraBackendConformanceTest,
                         ::testing::Values(Kind::fakeV4l2, Kind::synthetic, Kind::realV4l2),
                         [](const ::testing::TestParamInfo<Kind>& kind) {
                           // GoogleTest puts these names into the test names, so they must be
                           // unique and made of letters, digits and underscores.
                           return kind.param == Kind::fakeV4l2    ? "FakeV4l2"
                                  : kind.param == Kind::synthetic ? "Synthetic"
                                                                  : "RealV4l2";
                         });

TEST_P(CameraBackendConformanceTest, StreamsNv12OfTheActiveFormatUntilStopped) {
  const auto cameras = backend_->listCameras();
  ASSERT_FALSE(cameras.empty());
  EXPECT_TRUE(cameras[0].isDefault);
  try {
    // An unknown id must throw. ADD_FAILURE records a failure without throwing, so the handler
    // below does not swallow it.
    backend_->open("no-such-camera", io_.get_executor());
    ADD_FAILURE() << "opened an unknown camera";
  } catch (const CameraBackendError& error) {
    EXPECT_EQ(error.kind(), CameraBackendError::Kind::unavailable);
  }

  auto input = backend_->open(cameras[0].id, io_.get_executor());
  ASSERT_FALSE(input->formats().empty());
  for (const auto& format : input->formats()) {
    // NV12 stores one chroma pair for each 2x2 block of pixels, so formats with an odd side are
    // not to be offered.
    EXPECT_TRUE(format.width % 2 == 0 && format.height % 2 == 0) << format.width << "x" << format.height;
    EXPECT_FALSE(format.frameDurations.empty());
  }
  const auto format = input->formats().front();
  // The maximum is the longest frame duration of the first range, and so its slowest rate.
  input->configure(format, format.frameDurations.front().maximum);
  std::vector<CameraFrame> frames;
  std::optional<CameraBackendError> failure;
  input->startStreaming([&](CameraFrame frame) { frames.push_back(std::move(frame)); },
                        [&](const CameraBackendError& error) { failure = error; });
  produce(format);
  produce(format);
  // Two pictures were asked for, but one is enough: a real camera may be slow to start. That is
  // why the comparison of host times below depends on a second frame.
  ASSERT_GE(frames.size(), 1u);
  EXPECT_FALSE(failure);
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.picture.format(), PixelFormat::nv12VideoRange);
    EXPECT_EQ(frame.picture.width(), format.width);
    EXPECT_EQ(frame.picture.height(), format.height);
  }
  if (frames.size() > 1) {
    EXPECT_GT(frames[1].hostTimeUs, frames[0].hostTimeUs);
  }

  input->stopStreaming();
  const auto delivered = frames.size();
  if (GetParam() == Kind::fakeV4l2) {
    // The fake node refuses a picture after the stop, which shows that streaming ended at the
    // device and that frames are not just being ignored.
    EXPECT_FALSE(node_.camera.capture({{}, std::nullopt, std::nullopt, 0, 1}));
  }
  // This gives a synthetic camera that was still running the chance to deliver another frame,
  // which the count below would show.
  if (GetParam() == Kind::synthetic) clock_.advance(1s);
  runUntilIdle(io_);
  EXPECT_EQ(frames.size(), delivered);
  input.reset();
  // Lets work that is still queued after the input is gone finish before the open devices are
  // counted. In the synthetic and real runs the fake node is not opened, so its count is zero
  // anyway.
  runUntilIdle(io_);
  EXPECT_EQ(node_.camera.openDevices(), 0u);
}

TEST(V4l2CameraBackendTest, ListsFormatsItCanConvertThroughTheSeam) {
  FakeNode node;
  V4l2CameraBackend backend(node.directories(), SystemClock::shared());
  const auto cameras = backend.listCameras();
  ASSERT_EQ(cameras.size(), 1u);
  // The id is the bus information with a v4l2 prefix and the name is the card, both as set in
  // usbCamera.
  EXPECT_EQ(cameras[0], (PlatformCamera{"v4l2:usb-0000:00:14.0-2", "USB Camera", true, CameraKind::external}));
  EXPECT_EQ(node.camera.openDevices(), 0u);  // the listing closes what it probed

  boost::asio::io_context io;
  const auto input = backend.open(cameras[0].id, io.get_executor());
  // YUYV and MJPEG at even sizes, in the device's order; H.264 and the odd width are left out.
  std::vector<std::tuple<std::uint32_t, int, int, std::size_t>> seen;
  for (const auto& format : input->formats()) {
    // The last element counts the frame durations, and both usable formats have two: 1/30 and
    // 1/15.
    seen.emplace_back(format.nativeCode, format.width, format.height, format.frameDurations.size());
  }
  EXPECT_EQ(seen, (std::vector<std::tuple<std::uint32_t, int, int, std::size_t>>{
                      {V4L2_PIX_FMT_YUYV, 640, 360, 2}, {V4L2_PIX_FMT_MJPEG, 1280, 720, 2}}));
  // A single discrete rate becomes a range whose two ends are equal.
  EXPECT_EQ(input->formats()[0].frameDurations[0], (CameraFrameDurationRange{MediaTime(1, 30), MediaTime(1, 30)}));
}

// Every damaged buffer is dropped and queued again, the first of a run is logged, and good frames
// follow.
TEST(V4l2CameraBackendTest, DropsBadBuffersAndKeepsEveryBufferQueued) {
  // Each case takes a good capture and lets damage spoil one thing in it, so the drop has one
  // known cause.
  struct Case {
    const char* name;
    std::uint32_t code;
    std::function<void(FakeV4l2Camera::Capture&)> damage;
  };
  const auto mjpeg = testing::mjpegPicture(1280, 720, {});
  // The sizes sit at the limits: a 640x360 YUYV picture needs 640 * 360 * 2 = 460800 bytes and the
  // short one reports 230400, while the oversized one reports 1843201, one more than 1280 * 720 *
  // 2. Index 7 lies outside a ring of four buffers.
  const std::vector<Case> cases = {
      {"short YUYV", V4L2_PIX_FMT_YUYV, [](auto& c) { c.bytesUsed = 640 * 360; }},
      {"zero MJPEG", V4L2_PIX_FMT_MJPEG, [](auto& c) { c.bytesUsed = 0; }},
      {"more than the buffer", V4L2_PIX_FMT_MJPEG, [](auto& c) { c.bytesUsed = 1280 * 720 * 2 + 1; }},
      {"truncated MJPEG", V4L2_PIX_FMT_MJPEG, [&](auto& c) { c.bytes.resize(mjpeg.size() / 2); }},
      {"MJPEG of another size", V4L2_PIX_FMT_MJPEG, [](auto& c) { c.bytes = testing::mjpegPicture(640, 360, {}); }},
      {"not a JPEG", V4L2_PIX_FMT_MJPEG, [](auto& c) { std::fill(c.bytes.begin(), c.bytes.end(), 0x55); }},
      {"error flag", V4L2_PIX_FMT_YUYV, [](auto& c) { c.extraFlags = V4L2_BUF_FLAG_ERROR; }},
      {"index outside the ring", V4L2_PIX_FMT_YUYV, [](auto& c) { c.reportIndex = 7; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case makes the count of logged texts below belong to that case alone.
    auto sink = std::make_shared<CapturingLogSink>();
    setProcessLogSink(sink);
    FakeNode node;
    boost::asio::io_context io;
    V4l2CameraBackend backend(node.directories(), SystemClock::shared());
    auto input = backend.open(backend.listCameras().at(0).id, io.get_executor());
    // The result is dereferenced without a check for the end, so each code in the table must be
    // among the usable formats of usbCamera.
    const auto format = *std::find_if(input->formats().begin(), input->formats().end(),
                                      [&](const CameraFormat& f) { return f.nativeCode == c.code; });
    input->configure(format, MediaTime(1, 30));
    std::vector<CameraFrame> frames;
    input->startStreaming([&](CameraFrame frame) { frames.push_back(std::move(frame)); }, [](const auto&) {
      ADD_FAILURE() << "a bad buffer ended the stream";
    });
    // Builds a fresh capture on each call, so damage done to one does not carry over to the next.
    const auto good = [&] {
      return FakeV4l2Camera::Capture{
          c.code == V4L2_PIX_FMT_YUYV ? testing::yuyvPicture(640, 360, {}) : mjpeg, std::nullopt, std::nullopt, 0, 0};
    };
    // Two bad buffers in a row tell the two counts apart: both are counted as dropped, but they
    // make a single log line.
    for (int i = 0; i < 2; ++i) {
      auto bad = good();
      bad.timestampUs = 10 + i;
      c.damage(bad);
      ASSERT_TRUE(node.camera.capture(bad));
      runUntilIdle(io);
    }
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(input->droppedFrames(), 2u);
    const auto logged = sink->texts();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("Camera buffer dropped"), std::string::npos);
    // An index outside the ring cannot be queued again: the driver keeps that buffer.
    if (std::string(c.name) != "index outside the ring") {
      // All four buffers are back in the queue. If bad ones were kept out, the ring would run dry
      // after a few of them and the stream would stall.
      EXPECT_EQ(node.camera.queuedBuffers(), 4u);
    }
    auto fine = good();
    // The bad captures carry the times 10 and 11, so a host time of 20 proves that the delivered
    // frame is the good one.
    fine.timestampUs = 20;
    ASSERT_TRUE(node.camera.capture(fine));
    runUntilIdle(io);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].hostTimeUs, 20);
    // The input goes while the node and the io_context it works with are still alive, and the
    // process-wide sink is taken out before the next case sets its own.
    input.reset();
    setProcessLogSink(nullptr);
  }
}

// Many UVC cameras leave the Huffman tables out of their MJPEG frames.
TEST(V4l2CameraBackendTest, DecodesMjpegWithoutHuffmanTables) {
  FakeNode node;
  boost::asio::io_context io;
  V4l2CameraBackend backend(node.directories(), SystemClock::shared());
  auto input = backend.open(backend.listCameras().at(0).id, io.get_executor());
  // Index 1 is MJPEG at 1280x720, because the H.264 format before it is left out of the list.
  input->configure(input->formats()[1], MediaTime(1, 30));
  std::vector<CameraFrame> frames;
  input->startStreaming([&](CameraFrame frame) { frames.push_back(std::move(frame)); }, [](const auto&) {});
  const auto full = testing::mjpegPicture(1280, 720, {640, 320, 32});
  const auto bare = testing::withoutHuffmanTables(full);
  // Makes sure the tables were really removed; otherwise the test would pass without trying
  // anything special.
  ASSERT_LT(bare.size(), full.size());
  ASSERT_TRUE(node.camera.capture({bare, std::nullopt, std::nullopt, 0, 1}));
  runUntilIdle(io);
  ASSERT_EQ(frames.size(), 1u);
  const auto luma = frames[0].picture.plane(0);
  // The marker starts at column 640 and row 320 and is 32 wide, so column 650 in row 330 lies
  // inside it, while column 10 in row 10 lies in the plain field. JPEG is lossy, hence the
  // tolerance of 3.
  EXPECT_NEAR(luma.data[330 * luma.bytesPerRow + 650], testing::kMarkerLuma, 3);
  EXPECT_NEAR(luma.data[10 * luma.bytesPerRow + 10], testing::kFieldLuma, 3);
  EXPECT_EQ(input->droppedFrames(), 0u);
}

TEST(V4l2CameraBackendTest, FewerGrantedBuffersAndDequeueTimes) {
  auto options = usbCamera();
  // A V4L2 driver may grant fewer buffers than it was asked for; the back-end has to map and
  // stream with just these two.
  options.grantedBuffers = 2;
  options.monotonicTimestamps = false;
  FakeNode node(options);
  boost::asio::io_context io;
  // The manual clock stands still unless advanced, so the time read in the check below equals the
  // time at which the buffer was dequeued.
  ManualClock clock;
  V4l2CameraBackend backend(node.directories(), clock);
  auto input = backend.open(backend.listCameras().at(0).id, io.get_executor());
  input->configure(input->formats()[0], MediaTime(1, 15));
  // The duration of 1/15 second given to configure must reach the device as its frame interval.
  EXPECT_EQ(node.camera.interval().denominator, 15u);
  std::vector<CameraFrame> frames;
  input->startStreaming([&](CameraFrame frame) { frames.push_back(std::move(frame)); }, [](const auto&) {});
  EXPECT_EQ(node.camera.mappedBuffers(), 2u);
  ASSERT_TRUE(node.camera.capture({testing::yuyvPicture(640, 360, {}), std::nullopt, std::nullopt, 0, 5}));
  runUntilIdle(io);
  ASSERT_EQ(frames.size(), 1u);
  // Not the monotonic clock: the time of the dequeue.
  EXPECT_EQ(frames[0].hostTimeUs,
            std::chrono::duration_cast<std::chrono::microseconds>(clock.now().time_since_epoch()).count());

  // Another client holds the device: configuring it is refused as busy.
  input->stopStreaming();
  // Streaming is stopped first, so the refusal comes from the device being held elsewhere and not
  // from this input's own stream.
  node.camera.setBusy(true);
  try {
    input->configure(input->formats()[0], MediaTime(1, 30));
    ADD_FAILURE() << "configured a busy camera";
  } catch (const CameraBackendError& error) {
    EXPECT_EQ(error.kind(), CameraBackendError::Kind::busy);
  }
  input.reset();
  // Mappings and descriptors are released even though the last configure failed.
  EXPECT_EQ(node.camera.mappedBuffers(), 0u);
  EXPECT_EQ(node.camera.openDevices(), 0u);
}

}  // namespace
}  // namespace orvina::platform
