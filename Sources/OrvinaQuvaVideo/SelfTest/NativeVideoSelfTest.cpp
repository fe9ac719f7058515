/*
 * Runs one synthetic frame through the renderer and then through a live delay line, throwing at
 * the first unmet check. The line's callbacks record ages and failures in a shared, locked record,
 * while the test thread drives the line by running steps on its queue and reading snapshots there.
 * The stages build on each other: ages from the pass-through stage stay in the record and count
 * towards the final total and median. The mode wrapper turns the outcome into one printed map and
 * an exit code.
 */
#include "OrvinaQuvaVideo/SelfTest/NativeVideoSelfTest.h"

#include "OrvinaQuvaVideo/Benchmark/FrameBenchmark.h"
#include "OrvinaQuvaVideo/Host/NativeControlOutput.h"
#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "OrvinaQuvaVideo/Input/NativeInputDelay.h"
#include "OrvinaQuvaVideo/Render/NativePixelRenderer.h"
#include "Platform/Async/IoContextThread.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvina::video {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kWidth = 640;
constexpr std::int32_t kHeight = 360;
constexpr int kConfiguredDelayMs = 120;
constexpr std::string_view kScope = "offline-native-buffer-and-input-delay";

// What the line reported, shared between its queue and the test thread.
struct Observations {
  // Guards both fields below. The failure flag is not cleared between stages, so a failure in an
  // early one still fails the last check.
  std::mutex lock;
  std::vector<double> ages;
  bool failed = false;
};

void check(bool condition, NativeVideoError error) {
  if (!condition) throw NativeVideoFailure(error);
}

// Closes the line when a check fails half way, so that its queue is idle before the thread ends.
class LineCloser {
 public:
  explicit LineCloser(NativeInputDelay& line) : line_(line) {}
  ~LineCloser() {
    if (!closed_) line_.close();
  }
  // Closes the line and runs `afterClose` in the same turn of its queue.
  void close(const std::function<void()>& afterClose) {
    line_.runOnQueue([&] {
      line_.closeOnQueue();
      afterClose();
    });
    // Set once the turn has returned, so the destructor does not close the line a second time.
    closed_ = true;
  }

 private:
  NativeInputDelay& line_;
  bool closed_ = false;
};

}  // namespace

json::Json runNativeSelfTest(platform::H264CodecProvider& codecs) {
  NativePixelRenderer renderer(kWidth, kHeight);
  const auto frame = benchmarkPattern(kWidth, kHeight);
  // An equal-sized frame must come back as the same pixels, not a copy; without a source, the
  // privacy frame must not share them.
  check(renderer.render(frame, true).sharesPixelsWith(frame), NativeVideoError::frameFailed);
  check(!renderer.render(std::nullopt, true).sharesPixelsWith(frame), NativeVideoError::frameFailed);

  platform::IoContextThread queueThread;
  // The callbacks hold their own references, so the record lives as long as the line keeps them.
  auto observations = std::make_shared<Observations>();
  auto publish = [observations](const platform::PixelBuffer&, double, double age) {
    std::lock_guard guard(observations->lock);
    observations->ages.push_back(age);
  };
  auto failure = [observations] {
    std::lock_guard guard(observations->lock);
    observations->failed = true;
  };
  auto line = NativeInputDelay::make({queueThread.makeStrand(), codecs,
                                      platform::SystemClock::shared(), platform::AsioSleeper::shared()},
                                     kWidth, kHeight, publish, failure);
  // Declared after the thread and the line, so it is destroyed before them and can still use both
  // when a check throws.
  LineCloser closer(*line);
  auto ageCount = [&] {
    std::lock_guard guard(observations->lock);
    return observations->ages.size();
  };

  line->configure(0, false);
  // The check below reads the ages as soon as this call returns, so with no delay the frame has to
  // be published within this turn.
  line->runOnQueue([&] { line->append(frame); });
  {
    std::lock_guard guard(observations->lock);
    check(observations->ages.size() == 1 && observations->ages.front() < 50, NativeVideoError::codecFailed);
  }

  line->configure(kConfiguredDelayMs, true);
  json::Json inFlight;
  json::Json afterFlush;
  // Appending, reading and flushing share one turn, so no other work on the queue can change the
  // pending count between the two snapshots.
  line->runOnQueue([&] {
    for (int i = 0; i < 3; ++i) line->append(frame);
    inFlight = line->snapshotOnQueue()["pendingEncoded"];
    line->flushOnQueue();
    afterFlush = line->snapshotOnQueue()["pendingEncoded"];
  });
  check(inFlight.is_number_integer() && inFlight.get<std::int64_t>() > 0 && afterFlush == 0,
        NativeVideoError::codecFailed);

  // 24 frames at about 30 per second take some 800 ms, well past the 120 ms delay. Each append has
  // its own turn, which leaves the queue free for other work in between.
  for (int i = 0; i < 24; ++i) {
    line->runOnQueue([&] { line->append(frame); });
    std::this_thread::sleep_for(33'333'333ns);
  }

  // Both in one turn of the queue: the pump must not decode a frame between the two readings.
  json::Json queuedBefore;
  json::Json queuedAfter;
  line->runOnQueue([&] {
    queuedBefore = line->snapshotOnQueue().value("queuedFrames", json::Json());
    queuedAfter = line->configureAdaptiveOnQueue(150).value("queuedFrames", json::Json());
  });
  check(queuedBefore == queuedAfter, NativeVideoError::codecFailed);

  bool oversizeRejected = false;
  // Just NativeVideoFailure counts as the refusal; another exception type ends the test here, and
  // no exception fails the check below.
  try {
    line->configureAdaptive(500);
  } catch (const NativeVideoFailure&) {
    oversizeRejected = true;
  }
  check(oversizeRejected, NativeVideoError::invalidCommand);

  // Read in the turn that closes the line: a frame published just before the close is counted
  // there, and any frame counted later was published after it.
  bool failed = false;
  std::vector<double> ages;
  closer.close([&] {
    std::lock_guard guard(observations->lock);
    failed = observations->failed;
    ages = observations->ages;
  });
  // Gives a late frame time to show up: ageCount() reads the live total, which must still equal
  // the size copied at the close.
  std::this_thread::sleep_for(120ms);
  check(!failed && ages.size() >= 5 && ageCount() == ages.size(), NativeVideoError::codecFailed);

  std::sort(ages.begin(), ages.end());
  // The check above guarantees five ages or more, so the index is valid. The short pass-through
  // age sorts to the front and barely matters: 2, 118, 121, 125, 130 gives 121.
  const double median = ages[ages.size() / 2];
  check(median >= 80 && median < 500, NativeVideoError::codecFailed);

  // The fixed entries rest on the checks above: this point is reached when none of them threw, and
  // equal counts after the close make postStopFrames 0.
  return json::Json{
      {"ok", true},
      {"scope", kScope},
      {"matchedBufferIdentity", true},
      {"privacyUsesDistinctBuffer", true},
      {"publishedFrames", ages.size()},
      {"configuredDelayMs", kConfiguredDelayMs},
      {"measuredInputAgeMedianMs", median},
      {"adaptivePreservedQueue", true},
      {"adaptiveOversizeRejected", true},
      {"inFlightFlushRecovered", true},
      {"postStopFrames", 0},
      {"cloudMeasured", false},
      {"cameraMeasured", false},
      {"externalOutputMeasured", false},
  };
}

int runSelfTestMode(NativeControlOutput& output, platform::H264CodecProvider& codecs) {
  try {
    output.send(runNativeSelfTest(codecs));
    return 0;
  } catch (...) {
    // The cause is dropped here: a codec error and an unmet check give the same map.
    output.send(json::Json{{"ok", false}, {"scope", kScope}});
    return 1;
  }
}

}  // namespace orvina::video
