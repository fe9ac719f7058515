#include "QuvaSDK/Foundation/Media/FrameInterpolationManager.h"
#include "QuvaSDK/Foundation/Media/FrameInterpolationSupport.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/OneShot.h"
#include "Platform/Errors/PlatformError.h"
#include "Support/AsyncTestSupport.h"
#include "Support/QuvaErrorExpectations.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <deque>
#include <limits>

namespace quva {
namespace {

namespace asio = boost::asio;
using orvina::platform::FrameInterpolationConfiguration;
using orvina::platform::InterpolationSourceFrame;
using orvina::platform::MutablePixelBuffer;
using orvina::platform::PixelFormat;
using orvina::testing::Outcome;
using orvina::testing::runUntilIdle;
using orvina::testing::start;

// A scripted processor: records what it is asked, writes the mean of the two luma planes' first
// bytes, and optionally holds each completion until the test releases it.
class FakeInterpolationSession final : public orvina::platform::FrameInterpolationSession {
 public:
  // Times only: holding the pictures would keep the manager's pool buffers in use.
  struct Call {
    MediaTime previous;
    MediaTime current;
    double phase;
  };

  bool canRead(const PixelBuffer&) const override { return readable; }

  asio::awaitable<void> interpolate(const InterpolationSourceFrame& previous, const InterpolationSourceFrame& current,
                                    double phase, MutablePixelBuffer& destination) override {
    calls.push_back({previous.time, current.time, phase});
    if (holdCompletions) {
      auto completion = std::make_shared<orvina::platform::OneShot<bool>>();
      pending.push_back(completion);
      co_await completion->wait();
    }
    if (failure) std::rethrow_exception(failure);
    destination.plane(0).data[0] = std::uint8_t((previous.picture.plane(0).data[0] + current.picture.plane(0).data[0]) / 2);
  }

  void end() override { ++*endCount; }

  bool readable = true;
  bool holdCompletions = false;
  std::exception_ptr failure;
  std::vector<Call> calls;
  std::deque<std::shared_ptr<orvina::platform::OneShot<bool>>> pending;
  int* endCount = nullptr;
};

class FakeInterpolationPlatform final : public orvina::platform::FrameInterpolationPlatform {
 public:
  bool isSupported() const override { return supported; }
  std::optional<FrameInterpolationConfiguration> makeConfiguration(std::int32_t width, std::int32_t height,
                                                                   int frames) const override {
    if (!configurable) return std::nullopt;
    EXPECT_EQ(frames, 1);
    return FrameInterpolationConfiguration{width, height, sourceFormats, destinationFormat};
  }
  std::unique_ptr<orvina::platform::FrameInterpolationSession> startSession(
      const FrameInterpolationConfiguration&) override {
    if (startFailure) std::rethrow_exception(startFailure);
    auto owned = std::make_unique<FakeInterpolationSession>();
    owned->endCount = &endCount;
    session = owned.get();
    return owned;
  }

  bool supported = true;
  bool configurable = true;
  std::vector<PixelFormat> sourceFormats{PixelFormat::nv12VideoRange, PixelFormat::bgra};
  PixelFormat destinationFormat = PixelFormat::nv12VideoRange;
  std::exception_ptr startFailure;
  FakeInterpolationSession* session = nullptr;
  int endCount = 0;
};

PixelBuffer picture(PixelFormat format, std::uint8_t luma, std::int32_t width = 64, std::int32_t height = 36) {
  MutablePixelBuffer buffer(format, width, height);
  for (int plane = 0; plane < buffer.planeCount(); ++plane) {
    auto view = buffer.plane(plane);
    for (std::int32_t row = 0; row < view.height; ++row) {
      std::fill_n(view.data + row * view.bytesPerRow, view.width * view.bytesPerSample, plane == 0 ? luma : 128);
    }
  }
  return std::move(buffer).freeze();
}

RealtimeVideoFrame frameAt(MediaTime time, std::uint8_t luma = 16, PixelFormat format = PixelFormat::nv12VideoRange) {
  return RealtimeVideoFrame(picture(format, luma), time, MediaTime(1, 30));
}

class FrameInterpolationTest : public ::testing::Test {
 protected:
  std::shared_ptr<FrameInterpolationManager> make(const RealtimeVideoFrame& first) {
    return FrameInterpolationManager::make(io.get_executor(), first, platform);
  }

  std::shared_ptr<Outcome<std::vector<RealtimeVideoFrame>>> process(FrameInterpolationManager& manager,
                                                                    RealtimeVideoFrame frame,
                                                                    MediaTime sourceDuration = MediaTime(1, 30)) {
    auto outcome = start(io, manager.process(std::move(frame), sourceDuration));
    runUntilIdle(io);
    return outcome;
  }

  std::vector<RealtimeVideoFrame> processed(FrameInterpolationManager& manager, RealtimeVideoFrame frame,
                                            MediaTime sourceDuration = MediaTime(1, 30)) {
    auto outcome = process(manager, std::move(frame), sourceDuration);
    EXPECT_TRUE(outcome->done);
    outcome->rethrow();
    return *outcome->value;
  }

  void close(FrameInterpolationManager& manager) {
    auto outcome = start(io, manager.close());
    runUntilIdle(io);
    ASSERT_TRUE(outcome->done);
  }

  asio::io_context io;
  std::shared_ptr<FakeInterpolationPlatform> platform = std::make_shared<FakeInterpolationPlatform>();
};

TEST_F(FrameInterpolationTest, FirstFrameComesBackAloneThenEachFrameGetsAMidpoint) {
  auto manager = make(frameAt(MediaTime(0, 30)));
  const auto first = processed(*manager, frameAt(MediaTime(0, 30), 20));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].presentationTimeStamp(), MediaTime(0, 30));
  EXPECT_EQ(first[0].duration(), MediaTime(1, 30));
  EXPECT_EQ(first[0].pixelBuffer().plane(0).data[0], 20);
  EXPECT_TRUE(platform->session->calls.empty());

  const auto second = processed(*manager, frameAt(MediaTime(1, 30), 40));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].pixelBuffer().plane(0).data[0], 30);
  EXPECT_EQ(second[1].pixelBuffer().plane(0).data[0], 40);
  ASSERT_EQ(platform->session->calls.size(), 1u);
  EXPECT_EQ(platform->session->calls[0].phase, 0.5);
  EXPECT_EQ(platform->session->calls[0].previous, MediaTime(0, 30));
  EXPECT_EQ(platform->session->calls[0].current, MediaTime(1, 30));
}

TEST_F(FrameInterpolationTest, MidpointAndDurationsFollowTheFrameInterval) {
  struct Case {
    const char* name;
    MediaTime previous;
    MediaTime current;
    MediaTime expectedCurrent;  // the normalised time of the second frame
    MediaTime midpoint;
    MediaTime halfInterval;
  };
  const MediaTime invalid = MediaTime::invalid();
  const Case cases[] = {
      {"a thirtieth apart", MediaTime(0, 30), MediaTime(1, 30), MediaTime(1, 30), MediaTime(1, 60), MediaTime(1, 60)},
      {"two seconds apart", MediaTime(0, 1), MediaTime(2, 1), MediaTime(2, 1), MediaTime(1, 60), MediaTime(1, 60)},
      {"exactly one second apart", MediaTime(0, 600), MediaTime(600, 600), MediaTime(1, 1), MediaTime(1, 60),
       MediaTime(1, 60)},
      {"equal times", MediaTime(5, 30), MediaTime(5, 30), MediaTime(5, 30), MediaTime(11, 60), MediaTime(1, 60)},
      {"decreasing times", MediaTime(10, 30), MediaTime(9, 30), MediaTime(9, 30), MediaTime(21, 60), MediaTime(1, 60)},
      {"second without a time", MediaTime(3, 30), invalid, MediaTime(4, 30), MediaTime(7, 60), MediaTime(1, 60)},
      {"neither has a time", invalid, invalid, MediaTime(1, 30), MediaTime(1, 60), MediaTime(1, 60)},
      {"a twentieth apart", MediaTime(0, 1000), MediaTime(50, 1000), MediaTime(1, 20), MediaTime(1, 40),
       MediaTime(1, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = make(frameAt(c.previous));
    const auto first = processed(*manager, frameAt(c.previous));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].presentationTimeStamp(), c.previous.isValid() ? c.previous : MediaTime::zero());
    const auto second = processed(*manager, frameAt(c.current));
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].presentationTimeStamp(), c.midpoint);
    EXPECT_EQ(second[0].duration(), c.halfInterval);
    EXPECT_EQ(second[1].presentationTimeStamp(), c.expectedCurrent);
    EXPECT_EQ(second[1].duration(), c.halfInterval);
  }
}

TEST_F(FrameInterpolationTest, ClosingEndsTheSessionOnceAndCancelsLaterAndWaitingCalls) {
  auto manager = make(frameAt(MediaTime(0, 30)));
  processed(*manager, frameAt(MediaTime(0, 30)));
  platform->session->holdCompletions = true;
  auto waiting = process(*manager, frameAt(MediaTime(1, 30)));
  ASSERT_FALSE(waiting->done);

  close(*manager);
  close(*manager);
  EXPECT_EQ(platform->endCount, 1);
  platform->session->pending.front()->set(true);
  runUntilIdle(io);
  ASSERT_TRUE(waiting->done);
  EXPECT_TRUE(orvina::platform::isCancellation(waiting->error));

  auto later = process(*manager, frameAt(MediaTime(2, 30)));
  ASSERT_TRUE(later->done);
  EXPECT_TRUE(orvina::platform::isCancellation(later->error));
  manager.reset();
  EXPECT_EQ(platform->endCount, 1);
}

TEST_F(FrameInterpolationTest, ProcessorErrorsPassThroughAndKeepThePreviousFrame) {
  auto manager = make(frameAt(MediaTime(0, 30)));
  processed(*manager, frameAt(MediaTime(0, 30), 10));
  platform->session->failure = std::make_exception_ptr(orvina::platform::PlatformError("Processor", -3, "busy"));
  auto failed = process(*manager, frameAt(MediaTime(1, 30), 20));
  ASSERT_TRUE(failed->done);
  EXPECT_THROW(failed->rethrow(), orvina::platform::PlatformError);

  platform->session->failure = nullptr;
  const auto frames = processed(*manager, frameAt(MediaTime(2, 30), 30));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(platform->session->calls.back().previous, MediaTime(0, 30));
  EXPECT_EQ(frames[0].presentationTimeStamp(), MediaTime(1, 30));  // the interval of two frames is 2/30
}

TEST_F(FrameInterpolationTest, ConstructionFailuresAreCoded) {
  const auto first = frameAt(MediaTime(0, 30));
  const auto unsupported = [&] {
    testing::expectQuvaError([&] { make(first); }, QuvaErrorCode::frameInterpolationUnsupported,
                             "Frame interpolation is unavailable for the remote video dimensions");
  };
  platform->supported = false;
  unsupported();
  platform->supported = true;
  platform->configurable = false;
  unsupported();
  platform->configurable = true;
  platform->startFailure = std::make_exception_ptr(orvina::platform::PlatformError("Processor", 5, "no session "));
  testing::expectQuvaError([&] { make(first); }, QuvaErrorCode::mediaError, "Failed to start frame interpolation: no session ");

  // This machine's interpolator serves pictures of 64 pixels a side and more.
  const RealtimeVideoFrame tooSmall(picture(PixelFormat::nv12VideoRange, 16, 64, 32), MediaTime(0, 30), MediaTime(1, 30));
  testing::expectQuvaError([&] { FrameInterpolationManager::make(io.get_executor(), tooSmall); },
                           QuvaErrorCode::frameInterpolationUnsupported,
                           "Frame interpolation is unavailable for the remote video dimensions");
  EXPECT_TRUE(FrameInterpolationSupport().supportsInterpolation(1280, 720));
  EXPECT_FALSE(FrameInterpolationSupport().supportsInterpolation(64, 32));
}

TEST_F(FrameInterpolationTest, SourceFormatPrefersTheFramesOwnThenNv12ThenBgra) {
  struct Case {
    const char* name;
    PixelFormat frame;
    std::vector<PixelFormat> supported;
    PixelFormat expected;
  };
  const Case cases[] = {
      {"own format supported", PixelFormat::bgra, {PixelFormat::nv12VideoRange, PixelFormat::bgra}, PixelFormat::bgra},
      {"any format", PixelFormat::nv12FullRange, {}, PixelFormat::nv12FullRange},
      {"420v next", PixelFormat::nv12FullRange, {PixelFormat::bgra, PixelFormat::nv12VideoRange},
       PixelFormat::nv12VideoRange},
      {"BGRA next", PixelFormat::nv12VideoRange, {PixelFormat::i420, PixelFormat::bgra}, PixelFormat::bgra},
      {"the first otherwise", PixelFormat::bgra, {PixelFormat::i420, PixelFormat::nv12FullRange}, PixelFormat::i420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform->sourceFormats = c.supported;
    EXPECT_EQ(make(frameAt(MediaTime(0, 30), 16, c.frame))->sourcePixelFormat(), c.expected);
  }
}

TEST_F(FrameInterpolationTest, SourcePicturesAreConvertedIntoTheProcessorsFormat) {
  platform->sourceFormats = {PixelFormat::nv12VideoRange};
  auto manager = make(frameAt(MediaTime(0, 30), 0, PixelFormat::bgra));
  const auto frames = processed(*manager, frameAt(MediaTime(0, 30), 0, PixelFormat::bgra));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].pixelBuffer().format(), PixelFormat::nv12VideoRange);
}

TEST_F(FrameInterpolationTest, ProcessingFailuresAreCoded) {
  auto manager = make(frameAt(MediaTime(0, 30)));
  auto expectFailure = [&](RealtimeVideoFrame frame, QuvaErrorCode code, std::string_view message) {
    auto outcome = process(*manager, std::move(frame));
    ASSERT_TRUE(outcome->done);
    testing::expectQuvaError([&] { outcome->rethrow(); }, code, message);
  };
  expectFailure(RealtimeVideoFrame(picture(PixelFormat::nv12VideoRange, 1, 32, 18), MediaTime(0, 30), MediaTime(1, 30)),
                QuvaErrorCode::frameInterpolationUnsupported,
                "Frame interpolation is unavailable for the remote video dimensions");
  platform->session->readable = false;
  expectFailure(frameAt(MediaTime(0, 30)), QuvaErrorCode::mediaError, "Remote video pixel buffer is not IOSurface-backed");
  platform->session->readable = true;

  // A consumer that holds every interpolated picture exhausts the output pool first.
  std::vector<RealtimeVideoFrame> held;
  for (std::size_t i = 0; i <= FrameInterpolationManager::kMaximumPooledPictures; ++i) {
    auto frames = processed(*manager, frameAt(MediaTime(std::int64_t(i), 30)));
    held.push_back(frames.front());
  }
  expectFailure(frameAt(MediaTime(100, 30)), QuvaErrorCode::mediaError,
                "Failed to allocate an interpolation output buffer: " + std::to_string(ENOBUFS));
  // One that holds every source copy exhausts the source pool.
  held.clear();
  for (std::size_t i = 0; i < FrameInterpolationManager::kMaximumPooledPictures; ++i) {
    held.push_back(processed(*manager, frameAt(MediaTime(std::int64_t(200 + i), 30))).back());
  }
  expectFailure(frameAt(MediaTime(300, 30)), QuvaErrorCode::mediaError,
                "Failed to allocate an interpolation source buffer: " + std::to_string(ENOBUFS));
}

TEST(FrameInterpolationSupportTest, IntegralDimensions) {
  for (const double value : {0.0, -2.0, 1920.5, std::numeric_limits<double>::infinity(), std::nan(""),
                             9223372036854775808.0}) {
    EXPECT_FALSE(FrameInterpolationSupport::integralDimension(value)) << value;
  }
  EXPECT_EQ(FrameInterpolationSupport::integralDimension(1080.0), 1080);
  EXPECT_EQ(FrameInterpolationSupport::integralDimension(9223372036854774784.0), 9223372036854774784);
}

}  // namespace
}  // namespace quva
