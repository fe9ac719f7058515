/*
 * Checks the making of in-between pictures at three levels: the blending of one block, the
 * interpolator that works on whole pictures, and the asynchronous session around it. Expected
 * pictures come from a synthetic moving scene that can be rendered at any time, so the true middle
 * picture is known. The interpolator keeps state from one pair to the next, and a session runs its
 * renders on an executor other than the caller's. Much of the code therefore checks that neither
 * reuse nor threading changes the result.
 */
#include "Platform/Errors/PlatformError.h"
#include "Platform/Interpolation/CompensatedBlend.h"
#include "Platform/Interpolation/FlowInterpolator.h"
#include "Platform/Interpolation/OpenCvFrameInterpolationPlatform.h"
#include "Support/AsyncTestSupport.h"
#include "Support/MovingScene.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace orvina::platform {
namespace {

namespace asio = boost::asio;
using interpolation::FlowInterpolator;

// Compares row by row, as the two pictures may be padded differently and padding does not count.
// The width times 4 assumes a packed format of four bytes per pixel, so this does not suit NV12.
bool samePixels(const PixelBuffer& a, const PixelBuffer& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  const auto pa = a.plane(0), pb = b.plane(0);
  for (std::int32_t y = 0; y < a.height(); ++y) {
    if (std::memcmp(pa.data + y * pa.bytesPerRow, pb.data + y * pb.bytesPerRow, std::size_t(a.width()) * 4) != 0) {
      return false;
    }
  }
  return true;
}

PixelBuffer interpolated(FlowInterpolator& interpolator, const PixelBuffer& previous, const PixelBuffer& current,
                         double phase) {
  MutablePixelBuffer destination(PixelFormat::bgra, interpolator.width(), interpolator.height());
  interpolator.interpolate(previous, current, phase, destination.plane(0));
  return std::move(destination).freeze();
}

TEST(CompensatedBlendTest, TheVectorPathFollowsThePortableRule) {
  using namespace interpolation;
  // One more than the block in each direction: sampling between pixels also reads the neighbour to
  // the right and the one below.
  constexpr int kWindow = kBlockSide + 1;
  // A fixed seed, so a failing round can be repeated.
  std::mt19937 random(37);
  std::uniform_int_distribution<int> byte(0, 255), fraction(0, kSubpixelSteps - 1), weight(0, kWeightScale);
  // Rounds 0, 1 and 2 use the weights 0, half and all of kWeightScale; later rounds draw theirs at
  // random.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Rows padded differently, so that each picture's own distance between rows counts.
    std::vector<std::uint8_t> first(kWindow * 24), second(kWindow * 28);
    for (auto& value : first) value = std::uint8_t(byte(random));
    for (auto& value : second) value = std::uint8_t(byte(random));
    BlockSources sources;
    sources.first = {first.data(), 24, fraction(random), fraction(random)};
    sources.second = {second.data(), 28, fraction(random), fraction(random)};
    // The extremes of each, where a rounding or an overflow would show.
    sources.firstWeight = round < 3 ? round * kWeightScale / 2 : weight(random);
    if (round == 3) sources.first.fractionX = sources.first.fractionY = kSubpixelSteps - 1;

    // Both start as zeros and are compared whole, so a byte written between the rows by only one
    // of the two paths shows as well.
    std::uint8_t vector[kBlockSide * 20] = {}, portable[kBlockSide * 20] = {};
    blendBlock(sources, vector, 20);
    blendBlockPortable(sources, portable, 20);
    EXPECT_EQ(0, std::memcmp(vector, portable, sizeof vector));
  }
}

TEST(FlowInterpolatorTest, ServesSizesWithEnoughBlocksForTheFlow) {
  struct Case {
    std::int32_t width;
    std::int32_t height;
    bool served;
  };
  // Both limits are inclusive: 64 is served and 63 is not, 4096 is served and 4097 is not. Upright
  // and wide pictures are treated alike.
  for (const auto& c : {Case{64, 64, true}, Case{63, 64, false}, Case{64, 63, false}, Case{1216, 684, true},
                        Case{684, 1216, true}, Case{4096, 64, true}, Case{4097, 64, false}, Case{0, 0, false}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    EXPECT_EQ(FlowInterpolator::canServe(c.width, c.height), c.served);
    if (!c.served) {
      // The constructor must agree with canServe, so that a caller who skips the question gets an
      // error.
      EXPECT_THROW(FlowInterpolator(c.width, c.height), PlatformError);
    }
  }
}

// At either end the picture of that end comes back exactly, partial blocks at the edges included.
TEST(FlowInterpolatorTest, TheEndsOfTheIntervalAreTheirPictures) {
  // Neither 130 nor 70 can be divided by 4, so blocks of 4, 8 or 16 pixels leave a partial one at
  // the right and bottom edges.
  for (const auto& [width, height] : {std::pair{130, 70}, std::pair{320, 180}}) {
    SCOPED_TRACE(::testing::Message() << width << "x" << height);
    const testing::MovingScene scene(width, height);
    const auto previous = scene.render(0), current = scene.render(1);
    FlowInterpolator interpolator(width, height);
    EXPECT_TRUE(samePixels(interpolated(interpolator, previous, current, 0), previous));
    EXPECT_TRUE(samePixels(interpolated(interpolator, previous, current, 1), current));
  }
}

TEST(FlowInterpolatorTest, AMovingPictureComesCloseToItsTrueMiddle) {
  const testing::MovingScene scene(640, 360);
  const auto previous = scene.render(0), current = scene.render(1), truth = scene.render(0.5);
  FlowInterpolator interpolator(640, 360);
  // Plain mixing of the two pictures is the baseline, since it shows moving things twice.
  const double mixed = testing::psnr(testing::mixOf(previous, current), truth);
  const double middle = testing::psnr(interpolated(interpolator, previous, current, 0.5), truth);
  EXPECT_GT(middle, 30.0);
  // 3 dB means about half the mean squared error of the mix. The fixed 30 dB above guards against
  // both pictures being poor.
  EXPECT_GT(middle - mixed, 3.0) << "mix " << mixed << " dB, interpolated " << middle << " dB";
}

// A pair's picture depends on that pair alone: the newer picture's reduction serves the next pair
// only when it starts from the very same picture, and nothing of earlier pairs stays in the flow.
TEST(FlowInterpolatorTest, EachPairGivesItsPictureWhateverCameBefore) {
  const testing::MovingScene scene(256, 144);
  const auto p0 = scene.render(0), p1 = scene.render(1), p2 = scene.render(2), other = scene.render(7);
  // A new interpolator for each reference picture, so no earlier pair can have influenced it.
  const auto fresh = [&](const PixelBuffer& previous, const PixelBuffer& current) {
    FlowInterpolator interpolator(256, 144);
    return interpolated(interpolator, previous, current, 0.5);
  };
  FlowInterpolator kept(256, 144);
  // The picture is dropped; the call only leaves state behind for the next two.
  interpolated(kept, p0, p1, 0.5);
  // p1 is the same picture that ended the pair before, so this pair may take over its reduction.
  EXPECT_TRUE(samePixels(interpolated(kept, p1, p2, 0.5), fresh(p1, p2)));
  // `other` did not end the pair before, so taking over the reduction of p2 here would give a
  // different picture.
  EXPECT_TRUE(samePixels(interpolated(kept, other, p0, 0.5), fresh(other, p0)));
}

TEST(FlowInterpolatorTest, RefusesPicturesOfAnotherLayout) {
  FlowInterpolator interpolator(128, 72);
  const auto good = testing::MovingScene(128, 72).render(0);
  const auto otherSize = testing::MovingScene(128, 80).render(0);
  const PixelBuffer nv12 = MutablePixelBuffer(PixelFormat::nv12VideoRange, 128, 72).freeze();
  MutablePixelBuffer destination(PixelFormat::bgra, 128, 72);
  MutablePixelBuffer smallDestination(PixelFormat::bgra, 64, 72);
  // Each of the three calls has a single fault: the size of the newer picture, the format of the
  // older one, then the width of the destination.
  EXPECT_THROW(interpolator.interpolate(good, otherSize, 0.5, destination.plane(0)), PlatformError);
  EXPECT_THROW(interpolator.interpolate(nv12, good, 0.5, destination.plane(0)), PlatformError);
  EXPECT_THROW(interpolator.interpolate(good, good, 0.5, smallDestination.plane(0)), PlatformError);
  // accepts() gives the same answer without throwing, so a caller can ask first.
  EXPECT_FALSE(interpolator.accepts(nv12));
  EXPECT_TRUE(interpolator.accepts(good));
}

TEST(OpenCvFrameInterpolationPlatformTest, ConfiguresOneBgraFrameForServedSizesOnly) {
  OpenCvFrameInterpolationPlatform platform;
  EXPECT_TRUE(platform.isSupported());
  const auto configuration = platform.makeConfiguration(1216, 684, 1);
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->sourcePixelFormats, std::vector<PixelFormat>{PixelFormat::bgra});
  EXPECT_EQ(configuration->destinationPixelFormat, PixelFormat::bgra);
  // An unserved size and a request for two frames both give an empty result, not an exception.
  EXPECT_FALSE(platform.makeConfiguration(63, 64, 1));
  EXPECT_FALSE(platform.makeConfiguration(1216, 684, 2));

  // Differs from a valid configuration only in its source format, so the refusal must come from
  // startSession checking that field.
  FrameInterpolationConfiguration foreign = *configuration;
  foreign.sourcePixelFormats = {PixelFormat::nv12VideoRange};
  EXPECT_THROW(platform.startSession(foreign), PlatformError);
}

// Interpolates with `session` and records whether the caller was resumed on `caller`.
asio::awaitable<void> interpolateOn(FrameInterpolationSession* session, const InterpolationSourceFrame* previous,
                                    const InterpolationSourceFrame* current, MutablePixelBuffer* destination,
                                    asio::io_context* caller, bool* resumedOnCaller) {
  // The coroutine holds only pointers, so the pictures, the destination and the flag have to
  // outlive it; in the test below they are locals of the test body.
  auto call = session->interpolate(*previous, *current, 0.5, *destination);
  co_await std::move(call);
  *resumedOnCaller = caller->get_executor().running_in_this_thread();
}

// A session renders off the caller's executor and resumes the caller there with the picture written.
TEST(OpenCvFrameInterpolationPlatformTest, ASessionRendersOnItsOwnThreadAndResumesTheCaller) {
  const testing::MovingScene scene(256, 144);
  const InterpolationSourceFrame previous{scene.render(0), MediaTime(0, 30)};
  const InterpolationSourceFrame current{scene.render(1), MediaTime(1, 30)};
  OpenCvFrameInterpolationPlatform platform;
  auto session = platform.startSession(*platform.makeConfiguration(256, 144, 1));
  EXPECT_TRUE(session->canRead(previous.picture));

  asio::io_context io;
  MutablePixelBuffer destination(PixelFormat::bgra, 256, 144);
  bool resumedOnCaller = false;
  const auto outcome =
      testing::start(io, interpolateOn(session.get(), &previous, &current, &destination, &io, &resumedOnCaller));
  // Keeps io waiting while the render runs elsewhere and nothing is queued here. The loop below
  // gives up after about ten seconds.
  auto guard = asio::make_work_guard(io);
  for (int turn = 0; turn < 100 && !outcome->done; ++turn) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(outcome->done);
  outcome->rethrow();
  EXPECT_TRUE(resumedOnCaller);
  // The same pair and phase rendered directly must match byte for byte, so the session adds
  // nothing of its own to the picture.
  FlowInterpolator direct(256, 144);
  const auto expected = interpolated(direct, previous.picture, current.picture, 0.5);
  EXPECT_TRUE(samePixels(std::move(destination).freeze(), expected));

  session->end();
  // Ending twice is allowed.
  session->end();
  MutablePixelBuffer later(PixelFormat::bgra, 256, 144);
  // After the end a call still returns something to await, and the refusal arrives as its error.
  // No render is involved, so running io until it is idle is enough.
  const auto refused = testing::start(io, session->interpolate(previous, current, 0.5, later));
  testing::runUntilIdle(io);
  ASSERT_TRUE(refused->done);
  EXPECT_THROW(refused->rethrow(), PlatformError);
}

// A render that had not started when its session ended leaves the caller's picture alone.
TEST(OpenCvFrameInterpolationPlatformTest, AnEndedSessionDrawsNothingMore) {
  const testing::MovingScene scene(128, 72);
  const InterpolationSourceFrame previous{scene.render(0), MediaTime(0, 30)};
  const InterpolationSourceFrame current{scene.render(1), MediaTime(1, 30)};
  asio::io_context caller;
  // Nothing runs this context until the test does, so the render stays queued for as long as the
  // test needs.
  asio::io_context renders;
  OpenCvFrameInterpolationPlatform platform({.renderExecutor = renders.get_executor()});
  auto session = platform.startSession(*platform.makeConfiguration(128, 72, 1));
  MutablePixelBuffer destination(PixelFormat::bgra, 128, 72);
  const auto outcome = testing::start(caller, session->interpolate(previous, current, 0.5, destination));
  testing::runUntilIdle(caller);  // the call has handed its render over and waits
  ASSERT_FALSE(outcome->done);
  // The session is ended and destroyed while its render is still queued, so the render must cope
  // with its session being gone.
  session->end();
  session.reset();
  // Order matters: the queued render has to run first, as it is what lets the waiting call resume
  // on `caller`.
  testing::runUntilIdle(renders);
  testing::runUntilIdle(caller);
  ASSERT_TRUE(outcome->done);
  // A call already under way when the session ends completes without an error, unlike one made
  // after the end.
  outcome->rethrow();
  const auto picture = std::move(destination).freeze();
  // The destination starts as zeros, so any other value would have been drawn by the render. Only
  // the 128 * 4 picture bytes of a row are checked, not its padding.
  const auto untouched = picture.plane(0);
  for (std::int32_t y = 0; y < 72; ++y) {
    for (std::int32_t i = 0; i < 128 * 4; ++i) ASSERT_EQ(untouched.data[y * untouched.bytesPerRow + i], 0);
  }
}

}  // namespace
}  // namespace orvina::platform
