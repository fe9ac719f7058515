/*
 * Checks how the interpolation manager turns timed pictures into returned frames, and what it does
 * on processor failure, pool exhaustion and close. The fixture runs the manager's coroutines on
 * one io_context and the machine processor's renders on another, so a test decides when either
 * side advances. Exact requests and injected errors are tested over a scripted platform, whose
 * session pointer is set only once a manager has been made; picture quality is tested over optical
 * flow, and the parameterised tests run over both. A midpoint needs two frames, so tests that want
 * one send an opening frame first.
 */
#include "QuvaSDK/Foundation/Media/FrameInterpolationManager.h"
#include "QuvaSDK/Foundation/Media/FrameInterpolationSupport.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/OneShot.h"
#include "Platform/Errors/PlatformError.h"
#include "Platform/Interpolation/OpenCvFrameInterpolationPlatform.h"
#include "Platform/Interpolation/SystemFrameInterpolation.h"
#include "Platform/Media/PixelOperations.h"
#include "Support/AsyncTestSupport.h"
#include "Support/MovingScene.h"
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

  // The request is recorded before the coroutine can suspend or throw, so `calls` also holds
  // requests that are still waiting or that failed. The failure is looked at after the wait, which
  // lets a test hold a request and still choose how it ends.
  asio::awaitable<void> interpolate(const InterpolationSourceFrame& previous, const InterpolationSourceFrame& current,
                                    double phase, MutablePixelBuffer& destination) override {
    calls.push_back({previous.time, current.time, phase});
    if (holdCompletions) {
      auto completion = std::make_shared<orvina::platform::OneShot<bool>>();
      // The queue and the suspended coroutine share ownership of the completion, so the test can
      // release it through `pending` while the coroutine waits on it. The value given to `set` is
      // ignored; only the wake-up matters.
      pending.push_back(completion);
      co_await completion->wait();
    }
    if (failure) std::rethrow_exception(failure);
    // Only the first byte is written: means of 20 and 40 give 30. The rest of the destination is
    // left as it was, so tests over this processor can check no other pixel of a midpoint.
    destination.plane(0).data[0] = std::uint8_t((previous.picture.plane(0).data[0] + current.picture.plane(0).data[0]) / 2);
  }

  void end() override { ++*endCount; }

  bool readable = true;
  bool holdCompletions = false;
  std::exception_ptr failure;
  std::vector<Call> calls;
  std::deque<std::shared_ptr<orvina::platform::OneShot<bool>>> pending;
  // Points at the platform's counter, not at one in the session, so the count can still be read
  // after the manager has destroyed the session. It must be set before `end` runs, which
  // `startSession` does.
  int* endCount = nullptr;
};

class FakeInterpolationPlatform final : public orvina::platform::FrameInterpolationPlatform {
 public:
  bool isSupported() const override { return supported; }
  std::optional<FrameInterpolationConfiguration> makeConfiguration(std::int32_t width, std::int32_t height,
                                                                   int frames) const override {
    if (!configurable) return std::nullopt;
    // The manager asks for one picture between two source frames; another number would make the
    // single midpoint in the tests' expectations wrong.
    EXPECT_EQ(frames, 1);
    return FrameInterpolationConfiguration{width, height, sourceFormats, destinationFormat};
  }
  std::unique_ptr<orvina::platform::FrameInterpolationSession> startSession(
      const FrameInterpolationConfiguration&) override {
    if (startFailure) std::rethrow_exception(startFailure);
    auto owned = std::make_unique<FakeInterpolationSession>();
    owned->endCount = &endCount;
    // A borrowed pointer for the test, since ownership goes to the caller with the return. It is
    // null until a manager starts a session, dangles once that session is destroyed, and is
    // replaced when another manager is made on the same platform.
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

// Every byte of the first plane `luma` (every channel of a BGRA picture), the others 128.
PixelBuffer picture(PixelFormat format, std::uint8_t luma, std::int32_t width = 64, std::int32_t height = 64) {
  MutablePixelBuffer buffer(format, width, height);
  for (int plane = 0; plane < buffer.planeCount(); ++plane) {
    auto view = buffer.plane(plane);
    for (std::int32_t row = 0; row < view.height; ++row) {
      // Fills the visible samples of a row and steps by the stride, so row padding keeps whatever
      // the buffer held. Since `width` counts samples, it is multiplied by the bytes per sample:
      // 64 BGRA pixels fill 256 bytes.
      std::fill_n(view.data + row * view.bytesPerRow, view.width * view.bytesPerSample, plane == 0 ? luma : 128);
    }
  }
  return std::move(buffer).freeze();
}

// The duration is a thirtieth of a second whatever the time is. The timing test leans on this when
// the times themselves give no usable interval.
RealtimeVideoFrame frameAt(MediaTime time, std::uint8_t luma = 16, PixelFormat format = PixelFormat::nv12VideoRange) {
  return RealtimeVideoFrame(picture(format, luma), time, MediaTime(1, 30));
}

// The manager on the test's io_context over a platform that the test sets; the machine's own
// processor renders on `renders`.
class ManagerFixture {
 protected:
  std::shared_ptr<orvina::platform::FrameInterpolationPlatform> machinePlatform() {
    return std::make_shared<orvina::platform::OpenCvFrameInterpolationPlatform>(
        orvina::platform::OpenCvFrameInterpolationPlatform::Options{renders.get_executor()});
  }

  std::shared_ptr<FrameInterpolationManager> make(const RealtimeVideoFrame& first) {
    return FrameInterpolationManager::make(io.get_executor(), first, platform_);
  }

  // Runs both contexts in turns until neither has work left. One pass is not enough, because a
  // finished render can resume a coroutine on `io`, and that coroutine can queue another render.
  // The sum makes both contexts run on each pass, where a short-circuiting `||` could skip one.
  void poll() {
    while (runUntilIdle(io) + runUntilIdle(renders) > 0) {
    }
  }

  // Starts the call and drains both contexts, but does not require it to finish: with a held
  // completion the outcome comes back with `done` still false. Errors stay in the outcome for the
  // test to inspect.
  std::shared_ptr<Outcome<std::vector<RealtimeVideoFrame>>> process(FrameInterpolationManager& manager,
                                                                    RealtimeVideoFrame frame,
                                                                    MediaTime sourceDuration = MediaTime(1, 30)) {
    auto outcome = start(io, manager.process(std::move(frame), sourceDuration));
    poll();
    return outcome;
  }

  std::vector<RealtimeVideoFrame> processed(FrameInterpolationManager& manager, RealtimeVideoFrame frame,
                                            MediaTime sourceDuration = MediaTime(1, 30)) {
    auto outcome = process(manager, std::move(frame), sourceDuration);
    EXPECT_TRUE(outcome->done);
    // Raises a stored error first, so a failed call shows its own exception and the empty value
    // below is not dereferenced.
    outcome->rethrow();
    return *outcome->value;
  }

  void close(FrameInterpolationManager& manager) {
    auto outcome = start(io, manager.close());
    poll();
    ASSERT_TRUE(outcome->done);
  }

  // Both contexts are declared before `platform_`, so they are destroyed after it. The machine
  // platform holds an executor of `renders` and must not outlive that context.
  asio::io_context io;
  asio::io_context renders;
  std::shared_ptr<orvina::platform::FrameInterpolationPlatform> platform_;
};

// Over the scripted processor.
class FrameInterpolationTest : public ManagerFixture, public ::testing::Test {
 protected:
  // `platform` has its initialiser run before this body, so the base class receives the same
  // object that the tests script. The derived type is kept beside it to reach the switches and the
  // session.
  FrameInterpolationTest() { platform_ = platform; }
  const std::shared_ptr<FakeInterpolationPlatform> platform = std::make_shared<FakeInterpolationPlatform>();
};

// Over this machine's processor (optical flow), its renders polled by the test.
class MachineInterpolationTest : public ManagerFixture, public ::testing::Test {
 protected:
  // This is done in the constructor body because the platform takes an executor from `renders`, a
  // base member that is complete by then.
  MachineInterpolationTest() { platform_ = machinePlatform(); }
};

// Over either: the steps of the manager that hold for every processor.
enum class Processor { scripted, machine };

class EveryProcessorTest : public ManagerFixture, public ::testing::TestWithParam<Processor> {
 protected:
  EveryProcessorTest() {
    if (GetParam() == Processor::scripted) {
      platform_ = std::make_shared<FakeInterpolationPlatform>();
    } else {
      platform_ = machinePlatform();
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Processors, EveryProcessorTest, ::testing::Values(Processor::scripted, Processor::machine),
                         [](const ::testing::TestParamInfo<Processor>& processor) {
                           // GoogleTest needs suffixes that are unique and made of plain
                           // identifier characters, so a new processor needs a name of its own
                           // here.
                           return processor.param == Processor::scripted ? "Scripted" : "Machine";
                         });

// The opening frame has no predecessor, so it returns alone with its whole duration. The next call
// returns the midpoint first and the frame itself second, in playing order. Flat pictures of 20
// and 40 make the expected middle 30 for both processors, whether it comes from a mean or from
// optical flow.
TEST_P(EveryProcessorTest, FirstFrameComesBackAloneThenEachFrameGetsAMidpoint) {
  auto manager = make(frameAt(MediaTime(0, 30), 20, PixelFormat::bgra));
  const auto first = processed(*manager, frameAt(MediaTime(0, 30), 20, PixelFormat::bgra));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].presentationTimeStamp(), MediaTime(0, 30));
  EXPECT_EQ(first[0].duration(), MediaTime(1, 30));
  EXPECT_EQ(first[0].pixelBuffer().plane(0).data[0], 20);

  const auto second = processed(*manager, frameAt(MediaTime(1, 30), 40, PixelFormat::bgra));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].pixelBuffer().plane(0).data[0], 30);
  EXPECT_EQ(second[1].pixelBuffer().plane(0).data[0], 40);
}

TEST_F(FrameInterpolationTest, TheProcessorIsAskedForTheHalfWayPointBetweenTheTwoFrames) {
  auto manager = make(frameAt(MediaTime(0, 30)));
  processed(*manager, frameAt(MediaTime(0, 30), 20));
  // The opening frame must not reach the processor at all, as there is nothing to interpolate
  // from.
  EXPECT_TRUE(platform->session->calls.empty());
  processed(*manager, frameAt(MediaTime(1, 30), 40));
  ASSERT_EQ(platform->session->calls.size(), 1u);
  EXPECT_EQ(platform->session->calls[0].phase, 0.5);
  EXPECT_EQ(platform->session->calls[0].previous, MediaTime(0, 30));
  EXPECT_EQ(platform->session->calls[0].current, MediaTime(1, 30));
}

// An interval counts only when it is above zero and below one second; otherwise a thirtieth takes
// its place, which is both the frame's duration and the source duration passed in. The midpoint is
// the previous time plus half the interval: for 5/30 and 5/30 that is 10/60 + 1/60 = 11/60. For
// decreasing times the midpoint, 21/60, lies after the second frame's 18/60, because the given
// time is kept. A frame without a time gets the previous time plus a thirtieth, so 3/30 leads to
// 4/30.
TEST_P(EveryProcessorTest, MidpointAndDurationsFollowTheFrameInterval) {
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
    // A new manager for each case, so that no previous frame or time carries over from the case
    // before.
    auto manager = make(frameAt(c.previous));
    const auto first = processed(*manager, frameAt(c.previous));
    ASSERT_EQ(first.size(), 1u);
    // An opening frame without a valid time starts the stream at zero, which is why the untimed
    // second frame in "neither has a time" lands on 1/30.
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
  // Switched on after the opening frame, so the next request is the one that stays suspended
  // inside the processor.
  platform->session->holdCompletions = true;
  auto waiting = process(*manager, frameAt(MediaTime(1, 30)));
  ASSERT_FALSE(waiting->done);

  close(*manager);
  close(*manager);
  EXPECT_EQ(platform->endCount, 1);
  // The session object has to outlive `end`, since a suspended request still runs inside it. The
  // processor now completes normally, yet the caller must get cancellation, so the manager has to
  // notice the close after it resumes.
  platform->session->pending.front()->set(true);
  runUntilIdle(io);
  ASSERT_TRUE(waiting->done);
  EXPECT_TRUE(orvina::platform::isCancellation(waiting->error));

  auto later = process(*manager, frameAt(MediaTime(2, 30)));
  ASSERT_TRUE(later->done);
  EXPECT_TRUE(orvina::platform::isCancellation(later->error));
  // Destroying a closed manager must not end the session again, so the count stays at one.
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
  // The failed frame at 1/30 must not have become the previous one. The request therefore spans
  // 0/30 to 2/30, and half of that interval puts the midpoint at 1/30.
  const auto frames = processed(*manager, frameAt(MediaTime(2, 30), 30));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(platform->session->calls.back().previous, MediaTime(0, 30));
  EXPECT_EQ(frames[0].presentationTimeStamp(), MediaTime(1, 30));  // the interval of two frames is 2/30
}

// Three refusals while the manager is made: the platform is unsupported, it has no configuration
// for the size, or its session fails to start. The first two share a code and message, while the
// third appends the platform's text unchanged, trailing space included. Each switch is restored
// before the next step, so only one cause is active at a time.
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
  const auto machine = orvina::platform::systemFrameInterpolationPlatform();
  testing::expectQuvaError([&] { FrameInterpolationManager::make(io.get_executor(), tooSmall, machine); },
                           QuvaErrorCode::frameInterpolationUnsupported,
                           "Frame interpolation is unavailable for the remote video dimensions");
  EXPECT_TRUE(FrameInterpolationSupport(machine).supportsInterpolation(1280, 720));
  EXPECT_FALSE(FrameInterpolationSupport(machine).supportsInterpolation(64, 32));
}

// The choice goes by preference and not by the order of the platform's list: for a full-range NV12
// frame, video-range NV12 wins although BGRA is listed first. An empty list accepts any format.
// When none of the preferred formats is listed, the first entry is taken, as with i420 for a BGRA
// frame.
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
    // Set before `make`, because the manager gets its formats from the configuration requested
    // while it is being made.
    platform->sourceFormats = c.supported;
    const auto manager = make(frameAt(MediaTime(0, 30), 16, c.frame));
    EXPECT_EQ(manager->processorPixelFormat(), c.expected);
    EXPECT_EQ(manager->sourcePixelFormat(), c.frame);  // what the pipeline matches its frames against

  }
}

TEST_F(FrameInterpolationTest, SourcePicturesAreConvertedIntoTheProcessorsFormat) {
  platform->sourceFormats = {PixelFormat::nv12VideoRange};
  auto manager = make(frameAt(MediaTime(0, 30), 0, PixelFormat::bgra));
  const auto frames = processed(*manager, frameAt(MediaTime(0, 30), 0, PixelFormat::bgra));
  ASSERT_EQ(frames.size(), 1u);
  // Even the opening frame comes back as the converted copy, so callers must expect the
  // processor's format and not the one they sent.
  EXPECT_EQ(frames[0].pixelBuffer().format(), PixelFormat::nv12VideoRange);
}

TEST_F(FrameInterpolationTest, ASourceCopyTheProcessorCannotReadIsCoded) {
  auto manager = make(frameAt(MediaTime(0, 30)));
  // Can only be changed after `make` has created the session. The check applies to the source copy
  // itself, so it fails on the opening frame, before any interpolation is due.
  platform->session->readable = false;
  auto outcome = process(*manager, frameAt(MediaTime(0, 30)));
  ASSERT_TRUE(outcome->done);
  testing::expectQuvaError([&] { outcome->rethrow(); }, QuvaErrorCode::mediaError,
                           "Remote video pixel buffer is not IOSurface-backed");
}

TEST_P(EveryProcessorTest, ProcessingFailuresAreCoded) {
  auto manager = make(frameAt(MediaTime(0, 30)));
  auto expectFailure = [&](RealtimeVideoFrame frame, QuvaErrorCode code, std::string_view message) {
    auto outcome = process(*manager, std::move(frame));
    ASSERT_TRUE(outcome->done);
    testing::expectQuvaError([&] { outcome->rethrow(); }, code, message);
  };
  // The manager was made for 64 by 64 pictures and refuses another size. The refusal leaves it
  // usable, as the steps below go on with the same manager.
  expectFailure(RealtimeVideoFrame(picture(PixelFormat::nv12VideoRange, 1, 32, 18), MediaTime(0, 30), MediaTime(1, 30)),
                QuvaErrorCode::frameInterpolationUnsupported,
                "Frame interpolation is unavailable for the remote video dimensions");

  // A consumer that holds every interpolated picture exhausts the output pool first.
  std::vector<RealtimeVideoFrame> held;
  // One round more than the pool's limit, because the opening frame returns only its source copy.
  // The later rounds each hold one midpoint, so the output pool is full when the loop ends.
  for (std::size_t i = 0; i <= FrameInterpolationManager::kMaximumPooledPictures; ++i) {
    auto frames = processed(*manager, frameAt(MediaTime(std::int64_t(i), 30)));
    held.push_back(frames.front());
  }
  expectFailure(frameAt(MediaTime(100, 30)), QuvaErrorCode::mediaError,
                "Failed to allocate an interpolation output buffer: " + std::to_string(ENOBUFS));
  // One that holds every source copy exhausts the source pool.
  held.clear();
  for (std::size_t i = 0; i < FrameInterpolationManager::kMaximumPooledPictures; ++i) {
    // Keeps the source copy at the back and lets the midpoint go, so the output pool stays free
    // while the source pool fills. The manager's previous frame is the copy held last, so it takes
    // no extra buffer and the limit is reached exactly after the loop.
    held.push_back(processed(*manager, frameAt(MediaTime(std::int64_t(200 + i), 30))).back());
  }
  expectFailure(frameAt(MediaTime(300, 30)), QuvaErrorCode::mediaError,
                "Failed to allocate an interpolation source buffer: " + std::to_string(ENOBUFS));
}

// The remote video's own NV12 pictures of a moving scene: the picture in the middle comes back close
// to the true one (through the same colour conversion), far closer than a mix of its neighbours.
TEST_F(MachineInterpolationTest, AMovingPictureGetsCloseToItsTrueMiddle) {
  const orvina::testing::MovingScene scene(640, 360);
  const auto asRemoteVideo = [](const PixelBuffer& bgra) {
    MutablePixelBuffer nv12(PixelFormat::nv12VideoRange, bgra.width(), bgra.height());
    EXPECT_TRUE(orvina::platform::pixel_ops::bgraToNv12(bgra.plane(0), nv12.plane(0), nv12.plane(1)));
    return std::move(nv12).freeze();
  };
  const auto shown = [](const PixelBuffer& nv12) {
    MutablePixelBuffer bgra(PixelFormat::bgra, nv12.width(), nv12.height());
    EXPECT_TRUE(orvina::platform::pixel_ops::nv12ToBgra(nv12.plane(0), nv12.plane(1), false, bgra.plane(0)));
    return std::move(bgra).freeze();
  };
  const RealtimeVideoFrame previous(asRemoteVideo(scene.render(0)), MediaTime(0, 24), MediaTime::invalid());
  const RealtimeVideoFrame current(asRemoteVideo(scene.render(1)), MediaTime(1, 24), MediaTime::invalid());
  const auto truth = shown(asRemoteVideo(scene.render(0.5)));

  auto manager = make(previous);
  EXPECT_EQ(manager->sourcePixelFormat(), PixelFormat::nv12VideoRange);
  EXPECT_EQ(manager->processorPixelFormat(), PixelFormat::bgra);
  processed(*manager, previous, MediaTime(1, 24));
  const auto frames = processed(*manager, current, MediaTime(1, 24));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].presentationTimeStamp(), MediaTime(1, 48));
  // The previous picture is still NV12 and needs converting, while returned frames are already in
  // the processor's BGRA.
  const double mixed =
      orvina::testing::psnr(orvina::testing::mixOf(shown(previous.pixelBuffer()), frames[1].pixelBuffer()), truth);
  const double middle = orvina::testing::psnr(frames[0].pixelBuffer(), truth);
  EXPECT_GT(middle, 30.0);
  EXPECT_GT(middle - mixed, 3.0) << "mix " << mixed << " dB, interpolated " << middle << " dB";
}

// A close while the processor renders ends the waiting call with cancellation once the render is
// done, and later calls at once; the session ends with the close.
TEST_F(MachineInterpolationTest, ClosingWhileTheProcessorRendersCancelsTheWaitingCall) {
  auto manager = make(frameAt(MediaTime(0, 30), 16, PixelFormat::bgra));
  processed(*manager, frameAt(MediaTime(0, 30), 16, PixelFormat::bgra));
  // Started directly and not through `process`, whose polling would also drain the render executor
  // and finish the render before the close.
  auto waiting = start(io, manager->process(frameAt(MediaTime(1, 30), 40, PixelFormat::bgra), MediaTime(1, 30)));
  runUntilIdle(io);
  ASSERT_FALSE(waiting->done);  // its render waits on the render executor
  // Closing polls both contexts, so the queued render runs here and lets the waiting call end.
  close(*manager);
  ASSERT_TRUE(waiting->done);
  EXPECT_TRUE(orvina::platform::isCancellation(waiting->error));
  auto later = process(*manager, frameAt(MediaTime(2, 30), 40, PixelFormat::bgra));
  ASSERT_TRUE(later->done);
  EXPECT_TRUE(orvina::platform::isCancellation(later->error));
}

// Accepts a double only if it is a positive whole number that fits a signed 64-bit integer. The
// last refused value is 2^63, one above the integer maximum; 2^63 - 1024 is the largest double
// below it and must convert exactly. Comparing with the maximum cast to double would not separate
// them, since that cast rounds up to 2^63.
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
