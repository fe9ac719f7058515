/*
 * Checks the offline frame benchmark on two levels: how its JSON request becomes validated
 * parameters, and how a run paces, counts and writes frames. The run tests use pipes or a plain
 * descriptor in place of the process's outputs and a ManualClock for both time and sleeping, so a
 * frame falls due only when the test advances the clock. Each starts the coroutine, drains the
 * io_context until it is idle, and only then looks at the result, the pipes or the exception.
 */
#include "OrvinaQuvaVideo/Benchmark/FrameBenchmark.h"
#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "Platform/Async/ManualClock.h"
#include "Support/AsyncTestSupport.h"
#include "OrvinaQuvaVideo/Support/FramePackets.h"
#include "OrvinaQuvaVideo/Support/PipePair.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>

namespace orvina::video {
namespace {

using json::Json;
using namespace std::chrono_literals;

TEST(BenchmarkParametersTest, AppliesDefaultsAndRefusesOutOfRangeValues) {
  struct Case {
    const char* name;
    const char* input;
    std::optional<std::array<std::int64_t, 4>> expected;  // width, height, fps, frames
  };
  // Wrong types and bad values are treated differently: a string or a fraction falls back to the
  // default, while an integer out of range refuses the whole request. The pixel case has two sides
  // that are each accepted elsewhere, but 1920 x 1920 is 3,686,400 pixels against 2,073,600 for
  // full HD. The huge height is 2^64 - 1, which does not fit a signed 64-bit integer.
  const std::vector<Case> cases = {
      {"defaults", "{}", std::array<std::int64_t, 4>{1920, 1080, 30, 135}},
      {"full HD at 60", R"({"width":1920,"height":1080,"fps":60,"frames":600})",
       std::array<std::int64_t, 4>{1920, 1080, 60, 600}},
      {"text counts as missing", R"({"fps":"60"})", std::array<std::int64_t, 4>{1920, 1080, 30, 135}},
      {"a fraction counts as missing", R"({"frames":2.5})", std::array<std::int64_t, 4>{1920, 1080, 30, 135}},
      {"too many pixels", R"({"width":1920,"height":1920})", std::nullopt},
      {"zero fps", R"({"fps":0})", std::nullopt},
      {"61 fps", R"({"fps":61})", std::nullopt},
      {"too many frames", R"({"frames":1801})", std::nullopt},
      {"zero width", R"({"width":0})", std::nullopt},
      {"huge unsigned", R"({"height":18446744073709551615})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parameters = benchmarkParameters(*json::parse(c.input));
    ASSERT_EQ(parameters.has_value(), c.expected.has_value());
    // A refused case has no values to compare; the assertion above has already shown that the
    // refusal was expected.
    if (!parameters) continue;
    EXPECT_EQ((std::array<std::int64_t, 4>{parameters->width, parameters->height, parameters->fps, parameters->frames}),
              *c.expected);
  }
}

TEST(FrameBenchmarkTest, PacesFromTheStartTimeAndCountsOnlyAcceptedFrames) {
  boost::asio::io_context io;
  platform::ManualClock clock;
  testing::PipePair stdoutPipe;
  testing::PipePair framesPipe;
  NativeControlOutput output(stdoutPipe.writeEnd());
  NativeFrameOutput frames(framesPipe.writeEnd(), io.get_executor());
  // At 1 fps the frames fall due 0, 1 and 2 seconds after the start, far enough apart for the test
  // to stop between them.
  const Json payload{{"width", 8}, {"height", 4}, {"fps", 1}, {"frames", 3}, {"sessionId", "s"}, {"generation", 9}};
  auto run = testing::start(io, benchmarkFrames(payload, frames, output, clock, clock));
  testing::runUntilIdle(io);
  EXPECT_EQ(clock.sleeperCount(), 1u);  // frame 0 sent, waiting for frame 1's moment

  // A late wake-up: frames 1 and 2 are both due, so frame 2 follows at once and finds frame 1 still
  // in the channel.
  clock.advance(2500ms);
  // Both sends happen within this one drain, so the pipe writer gets no turn between them: three
  // attempts, but only two admitted.
  testing::runUntilIdle(io);
  ASSERT_TRUE(run->done);
  run->rethrow();
  EXPECT_EQ((*run->value)["attemptedFrames"], 3);
  EXPECT_EQ((*run->value)["admittedFrames"], 2);
  EXPECT_EQ((*run->value)["scope"], "offline-native-fd3-copy");
  // The comparison is byte for byte, so the alphabetical key order and the closing newline are
  // part of what is checked.
  EXPECT_EQ(stdoutPipe.readAvailable(),
            "{\"event\":\"benchmark-ready\",\"fps\":1,\"frames\":3,\"height\":4,\"width\":8}\n");
  const std::string written = framesPipe.readAvailable();
  // The pipe holds the packets back to back; only the one at the front is parsed, and it must be
  // frame 0.
  const auto first = testing::parsePacket(
      std::span(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header["kind"], "remote");
  EXPECT_EQ(first->header["sessionId"], "s");
  EXPECT_EQ(first->header["generation"], 9);
  EXPECT_EQ(first->header["frameId"], 0);
}

TEST(FrameBenchmarkTest, FailsWhenTheFrameDescriptorRefusesWrites) {
  boost::asio::io_context io;
  platform::ManualClock clock;
  testing::PipePair stdoutPipe;
  // Writing to a descriptor opened read-only fails with EBADF, which gives a write error at once,
  // without filling or closing a pipe.
  const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  NativeControlOutput output(stdoutPipe.writeEnd());
  NativeFrameOutput frames(readOnly, io.get_executor());
  auto run = testing::start(io, benchmarkFrames(Json{{"width", 8}, {"height", 4}, {"frames", 1}}, frames, output,
                                                clock, clock));
  testing::runUntilIdle(io);
  ASSERT_TRUE(run->done);
  try {
    run->rethrow();
    ADD_FAILURE() << "the benchmark succeeded without writing a frame";
  } catch (const NativeVideoFailure& failure) {
    // The write error must end the run as frameFailed; a frame that could not be written is not
    // merely counted as unadmitted.
    EXPECT_EQ(failure.kind(), NativeVideoError::frameFailed);
  }
  ::close(readOnly);
}

}  // namespace
}  // namespace orvina::video
