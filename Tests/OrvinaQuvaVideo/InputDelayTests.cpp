/*
 * Drives a delay line for camera frames with a manual clock, a codec that finishes work only when
 * told to, and an io_context run by the test. A frame goes from append() to an encode, waits in
 * the queue until its delay has passed, is decoded and reaches the publish callback with its age.
 * Calls on the line are posted to its strand through onQueue. After a codec completion or a clock
 * step the io_context must run, or the effects stay pending.
 */
#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "OrvinaQuvaVideo/Input/NativeInputDelay.h"
#include "Platform/Async/ManualClock.h"
#include "Platform/Logging/LogSink.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeH264Codec.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <set>
#include <string>
#include <vector>

namespace orvina::video {
namespace {

using namespace std::chrono_literals;
using testing::FakeH264Codec;

// What the publish callback was told about one frame; the picture is not kept. The age is in
// milliseconds, so a frame delayed by 120 ms shows at least 120.
struct Published {
  double at = 0;
  double age = 0;
};

class InputDelayTest : public ::testing::Test {
 protected:
  InputDelayTest() {
    auto publish = [this](const platform::PixelBuffer&, double at, double age) { published.push_back({at, age}); };
    auto failure = [this] { ++failures; };
    // One manual clock fills both clock places, so the two cannot drift apart when a test moves
    // time.
    line = NativeInputDelay::make({queue, codec, clock, clock}, 64, 36, publish, failure);
  }

  ~InputDelayTest() override {
    // The callbacks write to published and failures, which are declared after line and so are
    // destroyed before it. Closing here silences the line while they still exist.
    onQueue([&] { line->closeOnQueue(); });
  }

  // Runs `body` on the line's queue, as the capture callback and the blocking members do.
  void onQueue(const std::function<void()>& body) {
    // An exception leaving a posted handler would surface inside the running io_context. It is
    // kept here and thrown again after the run, so a refusal reaches the caller as if the member
    // had been called directly.
    std::exception_ptr error;
    boost::asio::post(queue, [&] {
      try {
        body();
      } catch (...) {
        error = std::current_exception();
      }
    });
    // The handler refers to locals of this function, so it must have finished before the function
    // returns.
    testing::runUntilIdle(io);
    if (error) std::rethrow_exception(error);
  }

  void configure(int delayMs, bool adaptive) {
    onQueue([&] { line->configureOnQueue(delayMs, adaptive); });
  }
  void append() {
    onQueue([&] { line->append(frame); });
  }
  json::Json snapshot() {
    json::Json result;
    onQueue([&] { result = line->snapshotOnQueue(); });
    return result;
  }
  // Moves time in pump steps, running every pump.
  void advance(std::chrono::milliseconds span) {
    // Small steps keep every pump on time; one jump would make a pump late, and a late pump does
    // not judge a stall. A span that is no multiple of 10 is rounded up, so 33 ms becomes 40.
    for (auto step = 0ms; step < span; step += 10ms) {
      clock.advance(10ms);
      testing::runUntilIdle(io);
    }
  }
  // The queue runs after each completion, so results arrive one by one. The loop ends when
  // completeEncode() finds nothing left to finish.
  void completeEncodes() {
    while (codec.completeEncode()) testing::runUntilIdle(io);
  }
  void completeDecodes() {
    while (codec.completeDecode()) testing::runUntilIdle(io);
  }
  static void expectRefused(const std::function<void()>& body, NativeVideoError error) {
    try {
      body();
      ADD_FAILURE() << "accepted";
    } catch (const NativeVideoFailure& failure) {
      EXPECT_EQ(failure.kind(), error);
    }
  }

  boost::asio::io_context io;
  platform::IoContextStrand queue{boost::asio::make_strand(io.get_executor())};
  platform::ManualClock clock;
  FakeH264Codec codec;
  platform::PixelBuffer frame = platform::MutablePixelBuffer(platform::PixelFormat::bgra, 64, 36).freeze();
  std::shared_ptr<NativeInputDelay> line;
  std::vector<Published> published;
  int failures = 0;
};

TEST_F(InputDelayTest, RefusesDelaysOutsideZeroToSixThousandMilliseconds) {
  struct Case {
    const char* name;
    int delayMs;
    bool accepted;
  };
  for (const Case& c : {Case{"negative", -1, false}, Case{"longest", 6000, true}, Case{"too long", 6001, false}}) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      configure(c.delayMs, false);
      EXPECT_EQ(snapshot()["delayMs"], c.delayMs);
    } else {
      expectRefused([&] { configure(c.delayMs, false); }, NativeVideoError::invalidCommand);
    }
  }
}

TEST_F(InputDelayTest, SnapshotHasExactlyItsEightKeys) {
  configure(120, true);
  const auto before = snapshot();
  std::set<std::string> keys;
  for (const auto& [key, value] : before.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"delayMs", "targetDelayMs", "adaptive", "encodedBytes", "queuedFrames",
                                         "pendingEncoded", "publishedAgeMs", "sourceFresh"}));
  EXPECT_EQ(before["targetDelayMs"], 120);
  EXPECT_EQ(before["adaptive"], true);
  // Null, not zero, stands for nothing published yet, which keeps it apart from a frame of age
  // zero.
  EXPECT_TRUE(before["publishedAgeMs"].is_null());
  EXPECT_EQ(before["sourceFresh"], false);

  append();
  // Completing with 1234 bytes moves the frame from pendingEncoded to queuedFrames and adds its
  // size to encodedBytes.
  codec.completeEncode(1234);
  testing::runUntilIdle(io);
  const auto after = snapshot();
  EXPECT_EQ(after["encodedBytes"], 1234);
  EXPECT_EQ(after["queuedFrames"], 1);
  EXPECT_EQ(after["pendingEncoded"], 0);
  EXPECT_EQ(after["sourceFresh"], true);
}

TEST_F(InputDelayTest, SameConfigurationKeepsTheQueueAndAnotherOneResetsIt) {
  configure(120, false);
  append();
  completeEncodes();
  configure(120, false);
  EXPECT_EQ(snapshot()["queuedFrames"], 1);
  // The count of encoders shows what was kept: a repeated configuration leaves the first one in
  // use, while the new delay below makes a second before another frame arrives.
  EXPECT_EQ(codec.encodersMade, 1);

  configure(100, false);
  EXPECT_EQ(snapshot()["queuedFrames"], 0);
  EXPECT_EQ(codec.encodersMade, 2);
}

TEST_F(InputDelayTest, ZeroDelayPublishesDuringAppendWithoutTheCodec) {
  // Both conditions are needed for the direct path: with adaptive mode on, a delay of zero still
  // goes through the codec, as the test of decode spacing shows.
  configure(0, false);
  append();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_LT(published[0].age, 1);
  EXPECT_EQ(codec.encodersMade, 0);
  EXPECT_TRUE(codec.encodes.empty());
}

TEST_F(InputDelayTest, PublishesAFrameOnceItsDelayHasPassed) {
  configure(120, false);
  append();
  ASSERT_EQ(codec.encodes.size(), 1u);
  EXPECT_TRUE(codec.encodes[0].forceKeyFrame);
  completeEncodes();
  // At 110 ms the frame is one pump short of its delay and must wait; the next step brings it to
  // 120 and starts the decode.
  advance(110ms);
  EXPECT_TRUE(codec.decodes.empty());
  advance(10ms);
  ASSERT_EQ(codec.decodes.size(), 1u);
  // The camera keeps delivering, so the frame is still fresh when it is published.
  append();
  completeDecodes();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_GE(published[0].age, 120);
  EXPECT_GE(snapshot()["publishedAgeMs"].get<double>(), 120);
  EXPECT_EQ(failures, 0);
}

TEST_F(InputDelayTest, AdaptiveStepsOfAtMost150MillisecondsKeepTheQueue) {
  configure(300, true);
  append();
  completeEncodes();
  const auto moved = [&] {
    json::Json result;
    // A step of 150 is just allowed. From 450, both 601 and 299 are 151 away and are refused, and
    // a refused step leaves the delay at 450.
    onQueue([&] { result = line->configureAdaptiveOnQueue(450); });
    return result;
  }();
  EXPECT_EQ(moved["delayMs"], 450);
  EXPECT_EQ(moved["queuedFrames"], 1);
  expectRefused([&] { onQueue([&] { line->configureAdaptiveOnQueue(601); }); }, NativeVideoError::invalidCommand);
  expectRefused([&] { onQueue([&] { line->configureAdaptiveOnQueue(299); }); }, NativeVideoError::invalidCommand);
  EXPECT_EQ(snapshot()["delayMs"], 450);

  configure(300, false);
  // From 300 to 300 is no step at all, so this refusal comes from adaptive mode being off.
  expectRefused([&] { onQueue([&] { line->configureAdaptiveOnQueue(300); }); }, NativeVideoError::invalidCommand);
}

TEST_F(InputDelayTest, AdaptiveModeSpacesDecodesByTheCameraInterval) {
  configure(0, true);
  // A 30 fps camera: the smoothed interval moves from 40 towards 33 ms (37.5 ms after three frames),
  // and 80 % of it, cut to tens, spaces the decodes by 20 ms where the plain mode decodes all at once.
  for (int i = 0; i < 3; ++i) {
    // Three encodes may be pending at once, so none of these frames is dropped although no encode
    // completes inside the loop.
    append();
    clock.advance(33ms);
  }
  completeEncodes();
  std::vector<std::size_t> decodedAt;
  for (int step = 0; step < 7; ++step) {
    advance(10ms);
    if (codec.completeDecode()) {
      decodedAt.push_back(std::size_t(step));
      testing::runUntilIdle(io);
    }
  }
  // Steps are 10 ms apart, so 0, 2, 4 means a decode every 20 ms. With all three decodes started
  // together, finishing one a step would give 0, 1, 2.
  EXPECT_EQ(decodedAt, (std::vector<std::size_t>{0, 2, 4}));
}

TEST_F(InputDelayTest, CameraStallOfMoreThan500MillisecondsFailsTheLineOnce) {
  configure(120, false);
  append();
  advance(500ms);
  // The limit itself still counts as fresh: 500 ms after the last frame nothing happens, and the
  // pump at 510 fails the line.
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(snapshot()["sourceFresh"], true);
  advance(10ms);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(snapshot()["sourceFresh"], false);

  // Inactive until configured again: frames are ignored and no further failure is told.
  codec.encodes.clear();
  append();
  advance(600ms);
  EXPECT_TRUE(codec.encodes.empty());
  EXPECT_EQ(failures, 1);
}

// The queue held up (a slow first frame, a starved thread) delays the pump and the camera's frames
// alike: the late pump leaves the frames waiting behind it to be taken, and only a pump on time
// judges a stall.
TEST_F(InputDelayTest, APumpHeldUpWithItsQueueJudgesNoStall) {
  configure(120, false);
  append();
  advance(10ms);
  // Time jumps without running the queue, so the next pump runs late. The last frame is then 810
  // ms old, far over the limit, and still no failure may be told.
  clock.advance(800ms);
  testing::runUntilIdle(io);
  EXPECT_EQ(failures, 0);
  // Without this frame the next pump on time would fail the line, which is what the second half
  // shows.
  append();  // the frame that waited behind the pump
  advance(100ms);
  EXPECT_EQ(failures, 0);

  // Held up again, and no frame came meanwhile: the next pump on time finds the camera stalled.
  clock.advance(800ms);
  testing::runUntilIdle(io);
  EXPECT_EQ(failures, 0);
  advance(10ms);
  EXPECT_EQ(failures, 1);
}

TEST_F(InputDelayTest, FlushDropsInFlightWorkAndTheNextFrameIsAKeyFrame) {
  configure(120, true);
  for (int i = 0; i < 4; ++i) append();
  EXPECT_EQ(codec.encodes.size(), 3u);  // a fourth frame while three encode is dropped
  EXPECT_EQ(snapshot()["pendingEncoded"], 3);

  onQueue([&] { line->flushOnQueue(); });
  EXPECT_EQ(snapshot()["pendingEncoded"], 0);
  // The three encodes begun before the flush still finish, but their results belong to dropped
  // work; taken in, they would make queuedFrames 3.
  completeEncodes();
  EXPECT_EQ(snapshot()["queuedFrames"], 0);

  append();
  ASSERT_EQ(codec.encodes.size(), 1u);
  // A frame coded against one that the flush dropped could not be decoded, so coding has to start
  // afresh.
  EXPECT_TRUE(codec.encodes[0].forceKeyFrame);
  completeEncodes();
  // Thirteen steps make 130 ms, just past the delay of 120, and frames keep coming on the way.
  for (int i = 0; i < 13; ++i) {
    advance(10ms);
    append();
  }
  completeDecodes();
  ASSERT_FALSE(published.empty());
  EXPECT_GE(published[0].age, 120);
  EXPECT_EQ(failures, 0);
}

// Drops while the encoder is behind are logged once per burst, with the burst's count.
TEST_F(InputDelayTest, LogsEachBurstOfDroppedFramesOnce) {
  auto sink = std::make_shared<platform::CapturingLogSink>();
  platform::setProcessLogSink(sink);
  configure(120, false);
  for (int i = 0; i < 7; ++i) append();  // three encode, four dropped
  // The count is not final while the burst goes on, so nothing is logged yet.
  EXPECT_TRUE(sink->texts().empty());
  codec.completeEncode();
  testing::runUntilIdle(io);
  append();  // accepted: the burst has ended
  append();  // dropped again
  // The flush ends the second burst, so its single drop is logged although no later frame was
  // accepted.
  onQueue([&] { line->flushOnQueue(); });
  // The sink is process-wide; left in place, it would collect the messages of later tests.
  platform::setProcessLogSink(nullptr);
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{
                               "Input delay dropped 4 camera frame(s) while three encodes were pending",
                               "Input delay dropped 1 camera frame(s) while three encodes were pending"}));
}

TEST_F(InputDelayTest, ClosedLineStaysSilent) {
  configure(120, false);
  append();
  completeEncodes();
  advance(120ms);
  ASSERT_EQ(codec.decodes.size(), 1u);
  append();
  // A decode and an encode are both in flight at this moment. Finishing the decode, another frame
  // and 200 ms more must have no effect. The fixture's destructor closes the line again, so a
  // second close has to work.
  onQueue([&] { line->closeOnQueue(); });
  completeDecodes();
  append();
  advance(200ms);
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(failures, 0);
}

TEST_F(InputDelayTest, QueueBoundsFailTheLine) {
  struct Case {
    const char* name;
    std::size_t bytesPerFrame;
    int acceptedFrames;
  };
  for (const Case& c : {Case{"200 chunks", 100, 200}, Case{"8 MiB", 1024 * 1024, 8}}) {
    SCOPED_TRACE(c.name);
    failures = 0;
    configure(6000, false);
    // Filling takes at most 200 * 10 = 2,000 ms, well under the delay of 6,000, so no frame comes
    // due and leaves the queue.
    for (int i = 0; i < c.acceptedFrames; ++i) {
      append();
      codec.completeEncode(c.bytesPerFrame);
      advance(10ms);
    }
    EXPECT_EQ(snapshot()["queuedFrames"], c.acceptedFrames);
    EXPECT_EQ(failures, 0);
    // Both limits can be reached exactly, with 200 chunks or 8 * 1,048,576 bytes; one frame more
    // fails the line and empties the queue and its byte count.
    append();
    codec.completeEncode(c.bytesPerFrame);
    testing::runUntilIdle(io);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(snapshot()["queuedFrames"], 0);
    EXPECT_EQ(snapshot()["encodedBytes"], 0);
    // The next case reuses this line, so configure() must bring it back after a failure and a
    // close.
    onQueue([&] { line->closeOnQueue(); });
  }
}

}  // namespace
}  // namespace orvina::video
