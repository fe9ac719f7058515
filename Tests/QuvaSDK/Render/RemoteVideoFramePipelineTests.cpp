/*
 * Runs RemoteVideoFramePipeline on a single thread and checks what reaches its output and error
 * listeners. Frames enter with a token naming their epoch, pass through an interpolation manager
 * when that is switched on, and come out on a separate consumer. The pipeline lives on io_ and its
 * output listener on consumer_; poll() drives both in turn, and leaving consumer_ unpolled plays
 * the part of a slow consumer. The first tests script the manager with a fake and read the order
 * of calls from a log, while the last ones use real managers with the OpenCV platform and rendered
 * scenes.
 */
#include "Platform/Async/OneShot.h"
#include "Platform/Interpolation/OpenCvFrameInterpolationPlatform.h"
#include "Platform/Media/PixelOperations.h"
#include "QuvaSDK/Foundation/Media/FrameInterpolationSupport.h"
#include "QuvaSDK/Foundation/RTC/RtcAdapterTestSupport.h"
#include "QuvaSDK/Render/RemoteFrameHandoff.h"
#include "QuvaSDK/Render/RemoteVideoFramePipeline.h"
#include "Support/MovingScene.h"
#include "Support/QuvaErrorExpectations.h"

#include <gtest/gtest.h>

namespace quva {
namespace {

namespace asio = boost::asio;
using orvina::platform::OneShot;
using orvina::platform::PixelFormat;

// For another format the same bytes and planes are wrapped under a new format tag, with no pixel
// conversion. That is enough for the fake manager, which never reads pixels.
RealtimeVideoFrame frameAt(MediaTime time, std::int32_t width = 16, PixelFormat format = PixelFormat::nv12FullRange) {
  auto picture = quva::testing::nv12Picture(width, 8);
  if (format != picture.format()) {
    picture = PixelBuffer::wrap(format, picture.width(), picture.height(), picture.bytes(),
                                {picture.planes().begin(), picture.planes().end()});
  }
  return RealtimeVideoFrame(std::move(picture), time, MediaTime::invalid());
}

RealtimeVideoFrame frameAtMs(std::int64_t ms, std::int32_t width = 16) { return frameAt(MediaTime(ms, 1000), width); }

// A scripted interpolation manager: one output per input, or the failure it is given.
class FakeInterpolationManager final : public FrameInterpolationManaging {
 public:
  // Size and format are taken from the first frame and stay fixed for the manager's life. The log
  // is held by reference, so it must outlive the manager.
  FakeInterpolationManager(const RealtimeVideoFrame& first, std::vector<std::string>& log)
      : width_(first.pixelBuffer().width()), height_(first.pixelBuffer().height()),
        format_(first.pixelBuffer().format()), log_(log) {}

  std::int32_t sourceWidth() const override { return width_; }
  std::int32_t sourceHeight() const override { return height_; }
  PixelFormat sourcePixelFormat() const override { return format_; }

  // The call is logged on entry, before the gate, and the failure is thrown after it, so a test
  // can hold a call open and then let it fail. On success it returns the frame and a second one at
  // the same time, which carries the given duration.
  asio::awaitable<std::vector<RealtimeVideoFrame>> process(RealtimeVideoFrame frame, MediaTime duration) override {
    log_.push_back("process");
    if (gate) co_await gate->wait();
    if (failure) std::rethrow_exception(failure);
    co_return std::vector<RealtimeVideoFrame>{frame, RealtimeVideoFrame(frame.pixelBuffer(), frame.presentationTimeStamp(), duration)};
  }
  asio::awaitable<void> close() override {
    log_.push_back("close");
    co_return;
  }

  std::shared_ptr<OneShot<bool>> gate;
  // Thrown by each process() call while set; a test may set it after the manager was made.
  std::exception_ptr failure;

 private:
  std::int32_t width_;
  std::int32_t height_;
  PixelFormat format_;
  std::vector<std::string>& log_;
};

class RemoteVideoFramePipelineTest : public ::testing::Test {
 protected:
  std::shared_ptr<RemoteVideoFramePipeline> make(bool interpolation = false) { return make(io_.get_executor(), interpolation); }

  // The options capture this and read the fixture's switches when called, so a test can change
  // them after the pipeline exists.
  std::shared_ptr<RemoteVideoFramePipeline> make(const orvina::platform::Executor& executor, bool interpolation) {
    RemoteVideoFramePipeline::Options options;
    options.interpolationEnabled = interpolation;
    options.supportChecker = [this](RealtimeSize size) { return size.width <= maximumWidth_; };
    options.managerFactory = [this](const RealtimeVideoFrame& frame) -> std::shared_ptr<FrameInterpolationManaging> {
      // Logged before the check, so a factory call that yields no manager shows in the log as
      // well.
      log_.push_back("make");
      if (!makesManagers_) return nullptr;
      manager_ = std::make_shared<FakeInterpolationManager>(frame, log_);
      // Copied once at creation: a later change to nextFailure_ reaches the next manager, not this
      // one.
      manager_->failure = nextFailure_;
      return manager_;
    };
    // Governs enabling without a size; with a size given, enabling succeeds in these tests despite
    // this answer.
    options.deviceSupportsInterpolation = [] { return false; };
    options.outputExecutor = consumer_.get_executor();
    options.outputListener = [this](const RealtimeVideoFrame& frame, std::uint64_t token) {
      outputs_.emplace_back(frame, token);
    };
    options.errorListener = [this](const QuvaError& error) { errors_.push_back(error); };
    return RemoteVideoFramePipeline::make(executor, std::move(options));
  }

  // Runs `work` on the pipeline's strand, then lets everything that follows run.
  void onStrand(const std::shared_ptr<RemoteVideoFramePipeline>& pipeline, std::function<void()> work) {
    // The work has run by the time poll() returns, so callers can capture locals by reference, as
    // enqueue() does.
    asio::post(pipeline->strand(), std::move(work));
    poll();
  }
  void enqueue(const std::shared_ptr<RemoteVideoFramePipeline>& pipeline, RealtimeVideoFrame frame, std::uint64_t token = 0) {
    onStrand(pipeline, [&] { pipeline->enqueue(frame, token); });
  }
  // The pipeline's strand and the consumer; a slow consumer is one that is not polled.
  void poll() {
    // Each side can create work for the other, for a finished output lets the pipeline go on, so
    // both are polled until a pass runs no handler. A stalled consumer adds 0 and its handlers
    // stay queued.
    while (orvina::testing::runUntilIdle(io_) + (consumerStalled_ ? 0 : orvina::testing::runUntilIdle(consumer_)) > 0) {
    }
  }
  template <class T>
  T run(asio::awaitable<T> operation) {
    const auto outcome = orvina::testing::start(io_, std::move(operation));
    poll();
    EXPECT_TRUE(outcome->done);
    // Passes the operation's exception on to the caller, which the refusal test depends on.
    outcome->rethrow();
    if constexpr (!std::is_void_v<T>) return *outcome->value;
  }
  std::vector<std::int64_t> outputTimes() const {
    std::vector<std::int64_t> times;
    for (const auto& [frame, token] : outputs_) times.push_back(frame.presentationTimeStamp().convertScale(1000).value());
    return times;
  }

  // Declared first and so destroyed last, together with consumer_; handlers still queued by then
  // are destroyed without being run.
  asio::io_context io_;
  asio::io_context consumer_;
  bool consumerStalled_ = false;
  std::vector<std::pair<RealtimeVideoFrame, std::uint64_t>> outputs_;
  std::vector<QuvaError> errors_;
  std::vector<std::string> log_;
  std::shared_ptr<FakeInterpolationManager> manager_;
  std::exception_ptr nextFailure_;
  double maximumWidth_ = 1e9;
  bool makesManagers_ = true;
};

TEST_F(RemoteVideoFramePipelineTest, DropsOlderTokensAndResetsForNewerOnes) {
  const auto pipeline = make();
  const auto first = frameAtMs(100);
  enqueue(pipeline, first, 0);
  enqueue(pipeline, frameAtMs(140), 1);  // a newer epoch: reset, then its first frame
  enqueue(pipeline, frameAtMs(180), 0);  // an older epoch: dropped
  ASSERT_EQ(outputs_.size(), 2u);
  EXPECT_EQ(outputs_[0].second, 0u);
  EXPECT_EQ(outputs_[1].second, 1u);
  EXPECT_EQ(outputs_[1].first.duration(), MediaTime(1, 24));  // first of its epoch
  EXPECT_TRUE(outputs_[0].first.pixelBuffer().sharesPixelsWith(first.pixelBuffer()));  // passed, not copied

  // The epoch jumps from 1 to 5, so token 4 is now too old, though it is newer than that of any
  // frame before it.
  run(pipeline->reset(5));
  enqueue(pipeline, frameAtMs(220), 4);
  EXPECT_EQ(outputs_.size(), 2u);
  onStrand(pipeline, [&] { EXPECT_EQ(pipeline->outputToken(), 5u); });
}

// Frames from the RTC thread reach the strand through one slot and at most one scheduled hop: a burst
// makes one hop carrying its newest frame, never a pile of hops that could land out of order.
// On an io_context the hop enters the strand from inside it; on any other executor it is posted to the
// strand. Either way a burst costs one hop.
TEST_F(RemoteVideoFramePipelineTest, TheHandoffCarriesABurstsNewestFrameInOneHop) {
  const struct Row {
    const char* name;
    // The second row's strand is still driven by io_, but it is a different executor type and so
    // takes the path for other executors.
    orvina::platform::Executor executor;
  } rows[] = {{"io_context", io_.get_executor()}, {"another executor", asio::make_strand(io_)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    outputs_.clear();
    const auto pipeline = make(row.executor, false);
    const auto handoff = std::make_shared<RemoteFrameHandoff>(pipeline, 0);
    // Offered without polling in between, so three frames meet in the slot before the hop runs.
    for (const std::int64_t ms : {100, 140, 180}) handoff->offer(frameAtMs(ms));
    EXPECT_EQ(orvina::testing::runUntilIdle(io_), 1u);  // one hop, which starts the drain
    poll();
    EXPECT_EQ(outputTimes(), (std::vector<std::int64_t>{180}));

    handoff->offer(frameAtMs(220));
    poll();
    EXPECT_EQ(outputTimes(), (std::vector<std::int64_t>{180, 220}));
  }
}

// A drain rests once its last result is back, so the next frame needs no hop to wake it; a reset waits
// for a result still at the listener, and for nothing once the drain rests.
TEST_F(RemoteVideoFramePipelineTest, AResetWaitsOnlyForAResultStillAtTheListener) {
  const auto pipeline = make();
  consumerStalled_ = true;
  enqueue(pipeline, frameAtMs(100), 0);
  enqueue(pipeline, frameAtMs(140), 0);  // waits behind the result at the listener
  const auto held = orvina::testing::start(io_, pipeline->reset(1));
  poll();
  EXPECT_FALSE(held->done);
  consumerStalled_ = false;
  poll();
  EXPECT_TRUE(held->done);
  EXPECT_EQ(outputTimes(), (std::vector<std::int64_t>{100}));  // 140 went with its epoch

  // Each call polls to the end, so both frames come out; a waiting frame is replaced just when
  // another arrives while a result is still out.
  for (const std::int64_t ms : {180, 220}) enqueue(pipeline, frameAtMs(ms), 1);
  EXPECT_EQ(outputTimes(), (std::vector<std::int64_t>{100, 180, 220}));
  // Nothing is at the listener now, so the reset completes though the consumer is not polled.
  consumerStalled_ = true;
  const auto idle = orvina::testing::start(io_, pipeline->reset(2));
  poll();
  EXPECT_TRUE(idle->done);
}

// The duration is the gap to the last valid time when that gap is above zero and below one second,
// and 1/24 s otherwise. An earlier time becomes the new reference: 1999 - 1000 gives 999 ms. The
// invalid time does not: 3032 - 2999 gives 33 ms.
TEST_F(RemoteVideoFramePipelineTest, DerivesDurationsFromTheSpacingOfTimestamps) {
  const auto pipeline = make();
  struct Row {
    const char* name;
    MediaTime time;
    MediaTime duration;
  };
  const Row rows[] = {
      {"first", MediaTime(1000, 1000), MediaTime(1, 24)},
      {"40 ms later", MediaTime(1040, 1000), MediaTime(40, 1000)},
      {"same time", MediaTime(1040, 1000), MediaTime(1, 24)},
      {"earlier", MediaTime(1000, 1000), MediaTime(1, 24)},
      {"just under a second", MediaTime(1999, 1000), MediaTime(999, 1000)},
      {"a second later", MediaTime(2999, 1000), MediaTime(1, 24)},
      {"no time", MediaTime::invalid(), MediaTime(1, 24)},
      {"after no time: from the last valid one", MediaTime(3032, 1000), MediaTime(33, 1000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    outputs_.clear();
    enqueue(pipeline, frameAt(row.time));
    ASSERT_EQ(outputs_.size(), 1u);
    EXPECT_EQ(outputs_[0].first.duration(), row.duration);
  }
}

TEST_F(RemoteVideoFramePipelineTest, ASlowConsumerGetsOnlyTheNewestFrameOfABurst) {
  for (const bool interpolation : {false, true}) {
    SCOPED_TRACE(interpolation);
    outputs_.clear();
    const auto pipeline = make(interpolation);
    consumerStalled_ = true;
    enqueue(pipeline, frameAtMs(100));  // its first output waits for the consumer
    for (const std::int64_t ms : {140, 180, 220}) enqueue(pipeline, frameAtMs(ms));
    consumerStalled_ = false;
    poll();
    // The fake turns a frame into two outputs at one time, and both outputs of 100 arrive: a newer
    // frame replaces what waits in the slot, not what is being delivered.
    const std::vector<std::int64_t> expected = interpolation ? std::vector<std::int64_t>{100, 100, 220, 220}
                                                             : std::vector<std::int64_t>{100, 220};
    EXPECT_EQ(outputTimes(), expected);
  }
}

TEST_F(RemoteVideoFramePipelineTest, AFormatChangeClosesTheManagerBeforeMakingTheNext) {
  const auto pipeline = make(true);
  enqueue(pipeline, frameAtMs(100));
  enqueue(pipeline, frameAtMs(140));
  // Same size, other format: that alone makes the manager unfit. Its close must come before the
  // next make, so that two managers are not open together.
  enqueue(pipeline, frameAt(MediaTime(180, 1000), 16, PixelFormat::nv12VideoRange));
  EXPECT_EQ(log_, (std::vector<std::string>{"make", "process", "process", "close", "make", "process"}));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(RemoteVideoFramePipelineTest, AFailureSwitchesInterpolationOffReportsOnceAndPassesTheFrame) {
  struct Case {
    const char* name;
    std::function<void()> script;
    QuvaError reported;
  };
  // A plain exception is reported as a mediaError with its text after a fixed prefix, while a
  // QuvaError is reported unchanged.
  const Case cases[] = {
      {"no manager", [&] { makesManagers_ = false; },
       QuvaError(QuvaErrorCode::frameInterpolationUnsupported, "Frame interpolation is unavailable for 16 \u00D7 8 video")},
      {"size refused", [&] { maximumWidth_ = 8; },
       QuvaError(QuvaErrorCode::frameInterpolationUnsupported, "Frame interpolation is unavailable for 16 \u00D7 8 video")},
      {"processing fails", [&] { nextFailure_ = std::make_exception_ptr(std::runtime_error("processor gone")); },
       QuvaError(QuvaErrorCode::mediaError, "Frame interpolation failed: processor gone")},
      {"processing fails with its own error", [&] {
         nextFailure_ = std::make_exception_ptr(QuvaError(QuvaErrorCode::mediaError, "own"));
       }, QuvaError(QuvaErrorCode::mediaError, "own")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outputs_.clear();
    errors_.clear();
    // Put back before the script runs, since the cases share the fixture and a leftover switch
    // would cause the wrong failure.
    makesManagers_ = true;
    maximumWidth_ = 1e9;
    nextFailure_ = nullptr;
    c.script();
    const auto pipeline = make(true);
    enqueue(pipeline, frameAtMs(100));
    enqueue(pipeline, frameAtMs(140));
    // One error for two frames: the second no longer tries to interpolate. Each frame comes out
    // once, not twice as from the fake.
    EXPECT_EQ(errors_, std::vector<QuvaError>{c.reported});
    EXPECT_EQ(outputTimes(), (std::vector<std::int64_t>{100, 140}));
    EXPECT_FALSE(run(pipeline->isFrameInterpolationEnabled()));
  }
}

TEST_F(RemoteVideoFramePipelineTest, AFailureAfterAResetIsSilentAndItsFrameDropped) {
  const auto pipeline = make(true);
  enqueue(pipeline, frameAtMs(100));
  outputs_.clear();
  manager_->gate = std::make_shared<OneShot<bool>>();
  manager_->failure = std::make_exception_ptr(std::runtime_error("late"));
  enqueue(pipeline, frameAtMs(140));
  run(pipeline->reset(1));  // waits for the cleanup, which waits for the drain stuck in process()
  EXPECT_EQ(outputs_.size(), 0u);
  // The held call now throws, but its epoch is over: no error is reported, its frame is not passed
  // on, and interpolation stays on.
  manager_->gate->set(true);
  poll();
  EXPECT_TRUE(outputs_.empty());
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(run(pipeline->isFrameInterpolationEnabled()));
}

TEST_F(RemoteVideoFramePipelineTest, EnablingTwiceStillResets) {
  const auto pipeline = make();
  run(pipeline->setFrameInterpolationEnabled(true, RealtimeSize{16, 8}, 0));
  enqueue(pipeline, frameAtMs(100));
  consumerStalled_ = true;
  enqueue(pipeline, frameAtMs(140));  // its first output waits for the consumer
  enqueue(pipeline, frameAtMs(180));  // waits in the slot
  // The token is still 0 and interpolation is already on, so the call itself must cause the reset.
  const auto again = orvina::testing::start(io_, pipeline->setFrameInterpolationEnabled(true, RealtimeSize{16, 8}, 0));
  poll();
  EXPECT_FALSE(again->done);  // the reset waits for the output in flight
  consumerStalled_ = false;
  poll();
  ASSERT_TRUE(again->done);
  again->rethrow();
  enqueue(pipeline, frameAtMs(220));
  // Frame 140 had one output at the consumer; its second output and the waiting 180 went with the
  // reset. 220 then gives two.
  EXPECT_EQ(outputTimes(), (std::vector<std::int64_t>{100, 100, 140, 220, 220}));
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "make"), 2);  // the manager was made again
  EXPECT_EQ(outputs_.back().first.duration(), MediaTime(1, 24));  // a new run starts afresh
  EXPECT_TRUE(run(pipeline->isFrameInterpolationEnabled()));
}

TEST_F(RemoteVideoFramePipelineTest, RefusesToEnableWhereInterpolationIsUnavailableAndChangesNothing) {
  const auto pipeline = make();
  // Below the 1280 asked for in the second case; without a size, the device check answers.
  maximumWidth_ = 1000;
  struct Case {
    std::optional<RealtimeSize> size;
    const char* message;
  };
  const Case cases[] = {{std::nullopt, "Frame interpolation is unavailable on this device"},
                        {RealtimeSize{1280, 720}, "Frame interpolation is unavailable for 1280 \u00D7 720 video"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testing::expectQuvaError([&] { run(pipeline->setFrameInterpolationEnabled(true, c.size, 3)); },
                             QuvaErrorCode::frameInterpolationUnsupported, c.message);
    EXPECT_FALSE(run(pipeline->isFrameInterpolationEnabled()));
    // The token 3 that came with the refused call must not be adopted.
    onStrand(pipeline, [&] { EXPECT_EQ(pipeline->outputToken(), 0u); });
  }
  // Pins the escape to its two UTF-8 bytes, on which the message comparisons with a multiplication
  // sign rest.
  EXPECT_EQ(std::string("\u00D7"), "\xC3\x97");
}

// This machine's interpolation, with a record of the sessions it starts and ends (shared: a session
// may end after the test, when its io_context lets go of a cleanup).
using SessionLog = std::shared_ptr<std::vector<std::string>>;

// Passes calls through to the OpenCV platform and wraps each session it starts, so starts and ends
// are recorded while the pictures are the real ones.
class RecordingMachinePlatform final : public orvina::platform::FrameInterpolationPlatform {
 public:
  RecordingMachinePlatform(const orvina::platform::Executor& renders, SessionLog log)
      : machine_({renders}), log_(std::move(log)) {}

  bool isSupported() const override { return machine_.isSupported(); }
  std::optional<orvina::platform::FrameInterpolationConfiguration> makeConfiguration(std::int32_t width,
                                                                                     std::int32_t height,
                                                                                     int count) const override {
    return machine_.makeConfiguration(width, height, count);
  }
  std::unique_ptr<orvina::platform::FrameInterpolationSession> startSession(
      const orvina::platform::FrameInterpolationConfiguration& configuration) override {
    log_->push_back("start " + std::to_string(configuration.width) + "x" + std::to_string(configuration.height));
    return std::make_unique<Session>(machine_.startSession(configuration), log_);
  }

 private:
  class Session final : public orvina::platform::FrameInterpolationSession {
   public:
    Session(std::unique_ptr<orvina::platform::FrameInterpolationSession> inner, SessionLog log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    bool canRead(const PixelBuffer& picture) const override { return inner_->canRead(picture); }
    // The frames and the destination are taken by reference across a suspension, so the caller
    // must keep them alive until the call has finished.
    asio::awaitable<void> interpolate(const orvina::platform::InterpolationSourceFrame& previous,
                                      const orvina::platform::InterpolationSourceFrame& current, double phase,
                                      orvina::platform::MutablePixelBuffer& destination) override {
      auto call = inner_->interpolate(previous, current, phase, destination);
      co_await std::move(call);
    }
    // May be called again: the log gets one entry per session, while the inner session is told
    // each time.
    void end() override {
      if (!ended_) log_->push_back("end");
      ended_ = true;
      inner_->end();
    }

   private:
    std::unique_ptr<orvina::platform::FrameInterpolationSession> inner_;
    SessionLog log_;
    bool ended_ = false;
  };

  orvina::platform::OpenCvFrameInterpolationPlatform machine_;
  SessionLog log_;
};

// The pipeline over real interpolation managers and this machine's processor, whose renders run
// on the pipeline's io_context; the remote video is NV12 as the RTC layer delivers it.
class MachineInterpolationPipelineTest : public RemoteVideoFramePipelineTest {
 protected:
  // Differs from make() in that the manager is the real one, rendering on io_, so poll() drives
  // it. The support check and the managers share platform_, which puts their sessions into one
  // log.
  std::shared_ptr<RemoteVideoFramePipeline> makeInterpolating() {
    RemoteVideoFramePipeline::Options options;
    options.interpolationEnabled = true;
    options.supportChecker = [platform = platform_](RealtimeSize size) {
      return FrameInterpolationSupport(platform).supportsInterpolation(size.width, size.height);
    };
    options.managerFactory = [this](const RealtimeVideoFrame& frame) -> std::shared_ptr<FrameInterpolationManaging> {
      return FrameInterpolationManager::make(io_.get_executor(), frame, platform_);
    };
    options.outputExecutor = consumer_.get_executor();
    options.outputListener = [this](const RealtimeVideoFrame& frame, std::uint64_t token) {
      outputs_.emplace_back(frame, token);
    };
    options.errorListener = [this](const QuvaError& error) { errors_.push_back(error); };
    return RemoteVideoFramePipeline::make(io_.get_executor(), std::move(options));
  }

  static PixelBuffer asRemoteVideo(const PixelBuffer& bgra) {
    orvina::platform::MutablePixelBuffer nv12(PixelFormat::nv12VideoRange, bgra.width(), bgra.height());
    EXPECT_TRUE(orvina::platform::pixel_ops::bgraToNv12(bgra.plane(0), nv12.plane(0), nv12.plane(1)));
    return std::move(nv12).freeze();
  }
  static PixelBuffer shown(const PixelBuffer& nv12) {
    orvina::platform::MutablePixelBuffer bgra(PixelFormat::bgra, nv12.width(), nv12.height());
    EXPECT_TRUE(orvina::platform::pixel_ops::nv12ToBgra(nv12.plane(0), nv12.plane(1), false, bgra.plane(0)));
    return std::move(bgra).freeze();
  }
  // The index sets both the picture's position in the motion and its time, so index 2 is the scene
  // at 2/24 s. The duration is left for the pipeline to derive.
  RealtimeVideoFrame sceneFrame(const orvina::testing::MovingScene& scene, int index) {
    return RealtimeVideoFrame(asRemoteVideo(scene.render(index)), MediaTime(index, 24), MediaTime::invalid());
  }

  const SessionLog sessions_ = std::make_shared<std::vector<std::string>>();
  const std::shared_ptr<RecordingMachinePlatform> platform_ =
      std::make_shared<RecordingMachinePlatform>(io_.get_executor(), sessions_);
};

// Each remote frame after the first comes after its middle, in order, and each middle is close to
// the true picture of its moment.
TEST_F(MachineInterpolationPipelineTest, AMovingPictureComesOutAtTwiceItsRateWithItsMiddles) {
  const orvina::testing::MovingScene scene(640, 360);
  const auto pipeline = makeInterpolating();
  for (int index = 0; index < 3; ++index) enqueue(pipeline, sceneFrame(scene, index));
  ASSERT_EQ(outputs_.size(), 5u);
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    // Output i is due at i/48 s: even ones are the remote frames, odd ones the middles between
    // them. The first has no predecessor and so keeps the fallback of 1/24 s.
    EXPECT_EQ(outputs_[i].first.presentationTimeStamp(), MediaTime(std::int64_t(i), 48)) << i;
    EXPECT_EQ(outputs_[i].first.duration(), i == 0 ? MediaTime(1, 24) : MediaTime(1, 48)) << i;
  }
  for (const std::size_t middle : {1, 3}) {
    SCOPED_TRACE(middle);
    // Output 1 lies at scene index 0.5 and output 3 at 1.5. The true picture takes the same trip
    // through NV12 as the remote video, so the loss of colour detail does not count against the
    // middle.
    const auto truth = shown(asRemoteVideo(scene.render(double(middle) / 2)));
    // The plain mix of both neighbours is the yardstick. Beating it by 3 dB means about half its
    // squared error, which a mere blend could not reach.
    const double mixed =
        orvina::testing::psnr(orvina::testing::mixOf(outputs_[middle - 1].first.pixelBuffer(),
                                                     outputs_[middle + 1].first.pixelBuffer()), truth);
    const double interpolated = orvina::testing::psnr(outputs_[middle].first.pixelBuffer(), truth);
    EXPECT_GT(interpolated - mixed, 3.0) << "mix " << mixed << " dB, interpolated " << interpolated << " dB";
  }
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(*sessions_, std::vector<std::string>{"start 640x360"});
}

TEST_F(MachineInterpolationPipelineTest, ASizeChangeEndsTheSessionBeforeStartingOneOfTheNewSize) {
  const auto pipeline = makeInterpolating();
  // The scene changes but the index runs on, so times keep rising and the size is what separates
  // the runs.
  const orvina::testing::MovingScene large(320, 180), small(256, 144);
  enqueue(pipeline, sceneFrame(large, 0));
  enqueue(pipeline, sceneFrame(large, 1));
  enqueue(pipeline, sceneFrame(small, 2));
  enqueue(pipeline, sceneFrame(small, 3));
  // The second session has no end entry, because the pipeline still uses it.
  EXPECT_EQ(*sessions_, (std::vector<std::string>{"start 320x180", "end", "start 256x144"}));
  EXPECT_EQ(outputs_.size(), 6u);  // each run: its first frame, then a middle before every frame
  EXPECT_TRUE(errors_.empty());
}

// A consumer that keeps every frame leaves the manager no picture to copy into: interpolation goes
// off with the manager's error, the frame passes as it came, and the session ends.
TEST_F(MachineInterpolationPipelineTest, AFailureSwitchesInterpolationOffAndPassesTheFrame) {
  const orvina::testing::MovingScene scene(128, 72);
  const auto pipeline = makeInterpolating();
  int index = 0;
  // outputs_ keeps every picture, so none is given back. The index bound merely ends the loop if
  // no error comes; the increment still follows the failing frame, which is why that frame is
  // index - 1 below.
  for (; errors_.empty() && index < 40; ++index) enqueue(pipeline, sceneFrame(scene, index));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].code(), QuvaErrorCode::mediaError);
  EXPECT_EQ(errors_[0].message(), "Failed to allocate an interpolation source buffer: " + std::to_string(ENOBUFS));
  EXPECT_FALSE(run(pipeline->isFrameInterpolationEnabled()));
  const auto& failed = outputs_.back().first;
  EXPECT_EQ(failed.pixelBuffer().format(), PixelFormat::nv12VideoRange);  // as it came, not a copy
  EXPECT_EQ(failed.presentationTimeStamp(), MediaTime(index - 1, 24));
  EXPECT_EQ(*sessions_, (std::vector<std::string>{"start 128x72", "end"}));

  const auto passed = outputs_.size();
  enqueue(pipeline, sceneFrame(scene, index));
  EXPECT_EQ(outputs_.size(), passed + 1);  // plain frames from now on
}

}  // namespace
}  // namespace quva
