/*
 * Checks which cameras the device listing admits, and how the synthetic camera draws and times its
 * frames. The listing tests use a settings flag and a temporary device directory. The streaming
 * test runs the camera as a task and steps a manual clock, running the io_context after each step
 * so that due frames are delivered.
 */
#include "Platform/Async/ManualClock.h"
#include "Platform/Async/Task.h"
#include "Platform/Media/CameraDevices.h"
#include "Platform/Media/SyntheticCamera.h"
#include "Support/AsyncTestSupport.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

namespace orvina::platform {
namespace {

using namespace std::chrono_literals;

TEST(CameraDevicesTest, SyntheticSettingReplacesTheCameras) {
  Settings settings;
  settings.syntheticCamera = true;
  const auto cameras = listPlatformCameras(settings);
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0].id, kSyntheticCameraId);
  EXPECT_TRUE(cameras[0].isDefault);
  EXPECT_EQ(cameras[0].kind, CameraKind::synthetic);
}

TEST(CameraDevicesTest, V4l2ListingSkipsWhatIsNotACaptureDevice) {
  const auto directory = std::filesystem::temp_directory_path() / ("v4l2-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  // The two entries fail for different reasons: this one is a regular file, while the link below
  // leads to a character device and can be told apart by its lack of V4L2 support.
  std::ofstream(directory / "video0") << "not a device";
  std::filesystem::create_symlink("/dev/null", directory / "video1");  // a character device, but no V4L2
  const V4l2Directories directories{directory, directory / "sys"};
  EXPECT_TRUE(listV4l2Cameras(directories).empty());
  // Ids never name paths: nothing is opened for an id that is not in the listing.
  EXPECT_FALSE(findV4l2CameraNode("../../dev/null", directories));
  // The entry exists in the directory, but it is not listed as a camera, so its name finds
  // nothing.
  EXPECT_FALSE(findV4l2CameraNode("video1", directories));
  std::filesystem::remove_all(directory);
}

TEST(SyntheticCameraTest, PatternIsDeterministicAndMoves) {
  const auto draw = [](std::uint64_t index) {
    MutablePixelBuffer picture(PixelFormat::nv12VideoRange, 64, 48);
    drawSyntheticCameraFrame(picture, index);
    return std::move(picture).freeze();
  };
  const auto first = draw(5);
  EXPECT_EQ(first.bytes(), draw(5).bytes());
  EXPECT_NE(first.bytes(), draw(6).bytes());
}

TEST(SyntheticCameraTest, DeliversFramesOnTheInjectedClock) {
  boost::asio::io_context io;
  ManualClock clock;
  SyntheticCameraSource camera(64, 48, 25, clock, clock);
  std::vector<MediaTime> times;
  // Holding a reference to each frame keeps its buffer from going back to the pool, which is what
  // exhausts the pool later on.
  std::vector<PixelBuffer> held;
  auto task = Task<>::spawn(io.get_executor(), camera.run([&](const PixelBuffer& frame, MediaTime time) {
    EXPECT_EQ(frame.format(), PixelFormat::nv12VideoRange);
    times.push_back(time);
    held.push_back(frame);
  }));
  testing::runUntilIdle(io);
  // The first frame comes without any clock step. At 25 frames a second each step of 40 ms then
  // brings one more, so three steps span 120 ms.
  ASSERT_EQ(times.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    clock.advance(40ms);
    testing::runUntilIdle(io);
  }
  ASSERT_EQ(times.size(), 4u);
  EXPECT_EQ(times[3] - times[0], MediaTime(120, 1000));

  // Every pooled buffer is held: further frames are skipped, not allocated.
  for (int i = 0; i < 4; ++i) {
    clock.advance(40ms);
    testing::runUntilIdle(io);
  }
  EXPECT_EQ(times.size(), SyntheticCameraSource::kPoolSize);
  EXPECT_EQ(camera.skippedFrames(), 2u);
  // Cancelling does not finish the task by itself; the context has to run once more so that it can
  // end while the camera still exists.
  task.cancel();
  testing::runUntilIdle(io);
  EXPECT_TRUE(task.done());
}

}  // namespace
}  // namespace orvina::platform
