// A client that switches frame interpolation on while it generates, against the real quva-emulator
// program (RealtimeManagerEmulatorFixture.h), through this machine's own interpolation: the frame
// rate the client's listener sees, judged on the frames' presentation times.

#include "QuvaSDK/Realtime/RealtimeManagerEmulatorFixture.h"

#include <algorithm>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::PixelFormat;
using testing::ReceivedFrame;

class FrameInterpolationEmulatorTest : public testing::RealtimeManagerEmulatorTest {
 protected:
  FrameInterpolationEmulatorTest() {
    // A fixed quality level keeps the generated size through the test; from this source the bot
    // generates 576x324. At 15 frames a second the source, the bot and a sanitizer build of the
    // interpolation all keep up even on two busy cores, so every span of the test sees the source's
    // own rate; at 30 the sanitized chain reaches only about 24, and how far depends on the load
    // in each span, which the rates below are compared across.
    options_ = {RealtimeModel::q2_1, false, false};
    sourceFormat_ = testing::videoFormatOf(640, 360, 15);
  }

  // The frames that arrive while the test runs for `span` of real time.
  std::vector<ReceivedFrame> framesDuring(std::chrono::milliseconds span) {
    const std::size_t from = videoFrames().size();
    const auto end = std::chrono::steady_clock::now() + span;
    eventually([&] { return std::chrono::steady_clock::now() >= end; }, span + 10s);
    const auto frames = videoFrames();
    return {frames.begin() + std::ptrdiff_t(from), frames.end()};
  }

  bool lastFrameIs(PixelFormat format) {
    const auto frames = videoFrames();
    return !frames.empty() && frames.back().format == format;
  }
};

// Frames per second of presentation time.
double rateOf(const std::vector<ReceivedFrame>& frames) {
  if (frames.size() < 2) return 0;
  return double(frames.size() - 1) / (frames.back().presentationTime - frames.front().presentationTime).seconds();
}

// The longest step of presentation time between neighbours, in seconds; every step must go forward.
double longestStep(const std::vector<ReceivedFrame>& frames) {
  double longest = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const double step = (frames[i].presentationTime - frames[i - 1].presentationTime).seconds();
    EXPECT_GT(step, 0) << "frame " << i << " is not after the one before";
    longest = std::max(longest, step);
  }
  return longest;
}

bool allOf(const std::vector<ReceivedFrame>& frames, PixelFormat format) {
  return std::all_of(frames.begin(), frames.end(), [&](const auto& frame) { return frame.format == format; });
}

// Interpolated, the listener gets about twice the generated frames a second, every one after the one
// before; switched off again, the generated frames follow at once, as they come.
TEST_F(FrameInterpolationEmulatorTest, SwitchedOnTheGeneratedFrameRateDoublesUntilSwitchedOff) {
  ASSERT_EQ(startGenerating().connectionState, RealtimeConnectionState::generating);
  ASSERT_TRUE(eventually([&] { return remoteFrames() >= 12; }));
  const auto plain = framesDuring(3s);
  ASSERT_GE(plain.size(), 24u);
  EXPECT_TRUE(allOf(plain, PixelFormat::nv12VideoRange));  // the remote video as it comes
  const double generated = rateOf(plain);
  const double plainStep = longestStep(plain);

  await(manager_->setFrameInterpolationEnabled(true));
  EXPECT_TRUE(await(manager_->isFrameInterpolationEnabled()));
  // The interpolation's own pictures, the generated frames' copies among them, are BGRA.
  ASSERT_TRUE(eventually([&] { return lastFrameIs(PixelFormat::bgra); }, 20s));
  const auto doubled = framesDuring(3s);
  EXPECT_TRUE(allOf(doubled, PixelFormat::bgra));
  longestStep(doubled);
  const double interpolated = rateOf(doubled);
  EXPECT_GT(interpolated, 1.6 * generated) << generated << " generated, " << interpolated << " interpolated a second";
  EXPECT_LT(interpolated, 2.4 * generated) << generated << " generated, " << interpolated << " interpolated a second";

  const std::size_t before = videoFrames().size();
  await(manager_->setFrameInterpolationEnabled(false));
  EXPECT_FALSE(await(manager_->isFrameInterpolationEnabled()));
  ASSERT_TRUE(eventually([&] { return lastFrameIs(PixelFormat::nv12VideoRange); }, 20s));
  const auto after = framesDuring(2s);
  EXPECT_TRUE(allOf(after, PixelFormat::nv12VideoRange));
  EXPECT_GT(rateOf(after), 0.7 * generated);
  EXPECT_LT(rateOf(after), 1.3 * generated);
  // Across the switch: no step longer than plain frames took before, or three generated intervals.
  const auto frames = videoFrames();
  const std::vector<ReceivedFrame> around(frames.begin() + std::ptrdiff_t(before - 1),
                                          frames.begin() + std::ptrdiff_t(std::min(frames.size(), before + 4)));
  EXPECT_LE(longestStep(around), std::max(plainStep, 3 / generated));
}

}  // namespace
}  // namespace quva
