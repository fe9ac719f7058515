// The render controller over the real RTC manager and the scripted engine: the engine's callbacks,
// the pipeline and the deliveries run on io_, the main thread is main_; both are polled by the test,
// and time is the manual clock.

#include "QuvaSDK/Render/RenderController.h"

#include "Platform/Async/IoContextThread.h"
#include "Platform/Async/OneShot.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Foundation/RTC/RtcAdapterTestSupport.h"
#include "QuvaSDK/Foundation/RTC/RtcManager.h"
#include "QuvaSDK/Render/VideoRenderRegistry.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/RecordingRealtimeVideoView.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace quva {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvina::platform::OneShot;
using orvina::platform::Task;
using quva::testing::expectQuvaError;

const RemoteStream kBot{"room", "bot"};
const RemoteStream kOtherBot{"room", "bot-2"};

// Public: the case tables drive the fixture from lambdas.
class RenderControllerTest : public quva::testing::RtcAdapterFixture {
 public:
  void SetUp() override {
    ASSERT_TRUE(finish(manager_->initialize())->done);
    engine()->setJoinReply(7);
    finish(manager_->joinRoom({"room", "me", "token"}))->rethrow();
    engine()->addUser(42, "bot");
    engine()->addUser(43, "bot-2");
    controller_ = makeController();
  }

  // On io_ unless given another background executor (and what keeps its thread).
  std::shared_ptr<RenderController> makeController(orvina::platform::Executor background = {},
                                                   orvina::platform::ExecutorLease backgroundLease = {}) {
    RenderController::Options options;
    options.rtcManager = manager_;
    options.mainExecutor = main_.get_executor();
    options.backgroundExecutor = background ? std::move(background) : orvina::platform::Executor(io_.get_executor());
    options.backgroundLease = std::move(backgroundLease);
    options.sleeper = &clock_;
    options.errorListener = [this](const QuvaError& error) { reported_.push_back(error); };
    options.frameInterpolationSupportChecker = [](RealtimeSize) { return true; };
    options.deviceSupportsInterpolation = [] { return true; };
    return RenderController::make(std::move(options));
  }

  std::shared_ptr<quva::testing::FakeRtcEngine> engine() const { return provider_->engine(); }
  orvina::platform::ManualClock& clock() { return clock_; }

  void pollAll() {
    while (orvina::testing::runUntilIdle(io_) + orvina::testing::runUntilIdle(main_) > 0) {
    }
  }
  template <class T>
  std::shared_ptr<orvina::testing::Outcome<T>> finish(asio::awaitable<T> operation) {
    auto outcome = orvina::testing::start(main_, std::move(operation));
    pollAll();
    return outcome;
  }
  // Runs `work` on the main thread, then lets everything that follows run; rethrows its error.
  void onMain(const std::function<void()>& work) {
    std::exception_ptr error;
    asio::post(main_, [&] {
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
    });
    pollAll();
    if (error) std::rethrow_exception(error);
  }
  void emitFrame(std::int64_t timeMs, RtcUid uid = 42) {
    engine()->emitRemoteVideoFrame(RtcOutputVideoFrame{quva::testing::nv12Picture(16, 8), timeMs}, uid, "room");
  }
  void emitAudio(std::int64_t timeMs) {
    std::vector<std::uint8_t> bytes(960, 1);
    engine()->emitPlaybackAudioFrame(bytes, RtcEngineAudioFrame{{}, 480, 2, 1, 48000, timeMs}, "room", 42);
  }
  void listen() {
    onMain([&] { controller_->setRemoteMediaFrameListener([this](const RealtimeMediaFrame& f) { hostFrames_.push_back(f); }); });
  }
  std::size_t hostVideo() const {
    return std::size_t(std::count_if(hostFrames_.begin(), hostFrames_.end(), [](const auto& f) {
      return std::holds_alternative<RealtimeVideoFrame>(f.content);
    }));
  }
  std::size_t hostAudio() const { return hostFrames_.size() - hostVideo(); }
  std::uint64_t token() {
    std::uint64_t value = 0;
    onMain([&] { value = controller_->renderingToken(); });
    return value;
  }
  bool hasFrame() {
    bool value = false;
    onMain([&] { value = controller_->hasLatestRemoteFrame(); });
    return value;
  }

  // A background thread that must outlive main_: what main_ still holds when it goes may hold one of
  // the thread's strands.
  std::shared_ptr<orvina::platform::IoContextThread> background_;
  boost::asio::io_context main_;
  std::shared_ptr<RtcEngineManager> engines_ = RtcEngineManager::make("app", provider_, runtime());
  std::shared_ptr<RtcManager> manager_ =
      RtcManager::make(engines_, 15s, {main_.get_executor(), io_.get_executor(), &clock_});
  std::shared_ptr<RenderController> controller_;
  std::vector<QuvaError> reported_;
  std::vector<RealtimeMediaFrame> hostFrames_;
};

TEST_F(RenderControllerTest, ShowsCountsAndForwardsOnlyFramesOfTheCurrentEpoch) {
  const auto view = std::make_shared<quva::testing::RecordingRealtimeVideoView>();
  const auto track = std::make_shared<RealtimeVideoTrack>("remote");
  listen();
  onMain([&] {
    controller_->registerRemoteTrack(track, {16, 8}, [](InteractionFrame) -> asio::awaitable<void> { co_return; });
    controller_->setRemoteStream(kBot);
    VideoRenderRegistry::shared().binding(*track)->attach(view, VideoContentMode::fit);
  });
  struct Step {
    const char* name;
    std::function<void()> act;
    std::size_t shown;   // by the view, in total
    std::size_t forwarded;  // to the host, in total
    std::uint64_t token;
  };
  const std::vector<Step> steps = {
      {"a frame of the stream", [&] { emitFrame(1000); }, 1, 1, 1},
      {"the same stream again changes nothing", [&] { onMain([&] { controller_->setRemoteStream(kBot); }); emitFrame(1040); },
       2, 2, 1},
      {"a frame that reaches the main thread after a change of stream", [&] {
         onMain([&] {
           emitFrame(1080);
           orvina::testing::runUntilIdle(io_);  // through the pipeline; its display waits behind this
           controller_->setRemoteStream(kOtherBot);
         });
       }, 2, 2, 2},
      {"the old stream's frames no longer come", [&] { emitFrame(1120); }, 2, 2, 2},
      {"the new stream's frames do", [&] { emitFrame(1160, 43); }, 3, 3, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    pollAll();
    EXPECT_EQ(view->remoteFrameCount(), step.shown);
    EXPECT_EQ(hostVideo(), step.forwarded);
    EXPECT_EQ(token(), step.token);
  }
  // The host and the view hold the one picture of the sink's pool: no pixel was copied on the way.
  ASSERT_TRUE(view->lastRemoteFrame().has_value());
  EXPECT_TRUE(std::get<RealtimeVideoFrame>(hostFrames_.back().content)
                  .pixelBuffer()
                  .sharesPixelsWith(view->lastRemoteFrame()->pixelBuffer()));
  EXPECT_FALSE(hostFrames_.front().streamID == hostFrames_.back().streamID);
  EXPECT_TRUE(hostFrames_.back().isDiscontinuous);
  EXPECT_EQ(view->decodedPreviewContentMode(), VideoContentMode::fit);
}

TEST_F(RenderControllerTest, FirstFrameWaits) {
  struct Case {
    const char* name;
    bool stream;
    std::function<void(RenderControllerTest&)> before;  // before the wait starts
    std::function<void(RenderControllerTest&)> during;
    std::optional<std::pair<QuvaErrorCode, std::string>> failure;
  };
  const auto cancelled = std::pair{QuvaErrorCode::cancelled, std::string("Remote video first frame wait was cancelled")};
  const Case cases[] = {
      {"a frame already shown", true, [](auto& t) { t.emitFrame(1000); }, {}, std::nullopt},
      {"a frame arrives", true, {}, [](auto& t) { t.emitFrame(1000); }, std::nullopt},
      {"a late timeout is harmless", true, {}, [](auto& t) {
         t.emitFrame(1000);
         t.pollAll();
         t.clock().advance(11s);
       }, std::nullopt},
      {"no stream", false, {}, {}, std::pair{QuvaErrorCode::rtcError, std::string("Remote video stream is unavailable")}},
      {"a change of stream", true, {}, [](auto& t) { t.onMain([&] { t.controller_->setRemoteStream(kOtherBot); }); }, cancelled},
      {"no stream any more", true, {}, [](auto& t) { t.onMain([&] { t.controller_->setRemoteStream(std::nullopt); }); }, cancelled},
      {"a reset", true, {}, [](auto& t) { t.finish(t.controller_->resetRemoteTrack(nullptr))->rethrow(); }, cancelled},
      {"10 seconds without a frame", true, {}, [](auto& t) {
         t.clock().advance(9999ms);
         t.pollAll();
         t.clock().advance(1ms);
       }, std::pair{QuvaErrorCode::timeout, std::string("Remote video first frame timed out")}},
      {"the controller goes", true, {}, [](auto& t) { t.controller_.reset(); }, cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller_ = makeController();
    if (c.stream) onMain([&] { controller_->setRemoteStream(kBot); });
    if (c.before) c.before(*this);
    pollAll();
    const auto outcome = finish(controller_->waitUntilRemoteFrameReady());
    if (c.during) c.during(*this);
    pollAll();
    ASSERT_TRUE(outcome->done);
    if (c.failure) {
      expectQuvaError([&] { outcome->rethrow(); }, c.failure->first, c.failure->second);
    } else {
      EXPECT_NO_THROW(outcome->rethrow());
    }
    if (controller_) onMain([&] { EXPECT_EQ(controller_->pendingFirstFrameWaits(), 0u); });
    onMain([&] { if (controller_) controller_->setRemoteStream(std::nullopt); });
  }
}

TEST_F(RenderControllerTest, OneFrameReleasesTwoWaitersAndCancelledCallersGetTheCancelledError) {
  onMain([&] { controller_->setRemoteStream(kBot); });
  const auto first = finish(controller_->waitUntilRemoteFrameReady());
  const auto second = finish(controller_->waitUntilRemoteFrameReady());
  auto gate = std::make_shared<OneShot<bool>>();
  auto cancelledWhileWaiting = Task<void>::spawn(main_.get_executor(), controller_->waitUntilRemoteFrameReady());
  auto cancelledBefore = Task<void>::spawn(main_.get_executor(), [](std::shared_ptr<RenderController> controller,
                                                     std::shared_ptr<OneShot<bool>> neverSet) -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
      co_await neverSet->wait();
    } catch (...) {
    }
    co_await controller->waitUntilRemoteFrameReady();
  }(controller_, gate));
  pollAll();
  cancelledWhileWaiting.cancel();
  cancelledBefore.cancel();
  pollAll();
  for (auto* task : {&cancelledWhileWaiting, &cancelledBefore}) {
    const auto outcome = finish(task->join());
    expectQuvaError([&] { outcome->rethrow(); }, QuvaErrorCode::cancelled, "Remote video first frame wait was cancelled");
  }
  EXPECT_FALSE(first->done);
  emitFrame(1000);
  pollAll();
  EXPECT_TRUE(first->done && second->done);
  EXPECT_NO_THROW(first->rethrow());
  EXPECT_NO_THROW(second->rethrow());
}

TEST_F(RenderControllerTest, AudioFlowsOnlyWithAHostListenerAndAStream) {
  struct Step {
    const char* name;
    std::function<void()> act;
    bool audioListener;
  };
  const std::vector<Step> steps = {
      {"host listener without a stream", [&] { listen(); }, false},
      {"the stream arrives", [&] { onMain([&] { controller_->setRemoteStream(kBot); }); }, true},
      {"the host listener goes", [&] { onMain([&] { controller_->setRemoteMediaFrameListener({}); }); }, false},
      {"and comes back", [&] { listen(); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    hostFrames_.clear();
    emitAudio(1000);
    emitAudio(1010);
    pollAll();
    EXPECT_EQ(hostAudio(), step.audioListener ? 2u : 0u);
  }
  // Without the host listener, video still reaches the view.
  const auto view = std::make_shared<quva::testing::RecordingRealtimeVideoView>();
  const auto track = std::make_shared<RealtimeVideoTrack>("remote");
  onMain([&] {
    controller_->setRemoteMediaFrameListener({});
    controller_->registerRemoteTrack(track, {16, 8}, [](InteractionFrame) -> asio::awaitable<void> { co_return; });
    VideoRenderRegistry::shared().binding(*track)->attach(view, VideoContentMode::fill);
  });
  emitFrame(2000);
  pollAll();
  EXPECT_EQ(view->remoteFrameCount(), 1u);
}

// A delivery to the host holds the dispatcher until it runs; one still pending when the controller
// goes delivers nothing.
TEST_F(RenderControllerTest, AFrameStillPendingWhenTheControllerGoesNeverReachesTheHost) {
  listen();
  onMain([&] { controller_->setRemoteStream(kBot); });
  emitFrame(1000);
  orvina::testing::runUntilIdle(io_);    // into the pipeline, which hands the frame to main
  orvina::testing::runUntilIdle(main_);  // shown, and its delivery to the host scheduled on io_
  const auto dispatcher = std::weak_ptr(controller_->mediaFrameDispatcher());
  ASSERT_EQ(dispatcher.lock()->pendingFrames(), 1u);
  controller_.reset();
  pollAll();
  EXPECT_EQ(hostVideo(), 0u);
  EXPECT_TRUE(dispatcher.expired()) << "the delivery lets go of the dispatcher once it has run";
}

TEST_F(RenderControllerTest, ARefusedAudioListenerLeavesTheHostListenerUnset) {
  finish(manager_->leaveRoom())->rethrow();
  expectQuvaError([&] { onMain([&] { controller_->setRemoteStream(kBot); }); }, QuvaErrorCode::rtcError,
                  "Remote stream is unavailable");
  expectQuvaError([&] { listen(); }, QuvaErrorCode::rtcError, "Remote audio stream is unavailable");
  EXPECT_FALSE(controller_->mediaFrameDispatcher()->hasListener());
  EXPECT_TRUE(reported_.empty());  // refusals are reported on the attach path only
}

TEST_F(RenderControllerTest, AttachingViews) {
  const auto track = std::make_shared<RealtimeVideoTrack>("remote");
  onMain([&] {
    controller_->registerRemoteTrack(track, {16, 8}, [](InteractionFrame) -> asio::awaitable<void> { co_return; });
    controller_->setRemoteStream(kBot);
  });
  const auto binding = VideoRenderRegistry::shared().binding(*track);
  expectQuvaError([&] { onMain([&] { binding->attach(std::make_shared<RtcVideoView>(), VideoContentMode::fit); }); },
                  QuvaErrorCode::invalidConfiguration, "Remote tracks require an QuvaRealtimeVideoView");

  const auto first = std::make_shared<quva::testing::RecordingRealtimeVideoView>();
  const auto second = std::make_shared<quva::testing::RecordingRealtimeVideoView>();
  onMain([&] { binding->attach(first, VideoContentMode::fit); });
  emitFrame(1000);
  pollAll();
  EXPECT_TRUE(first->lastRemoteFrame().has_value());
  onMain([&] { binding->attach(second, VideoContentMode::fill); });
  EXPECT_FALSE(first->lastRemoteFrame().has_value());
  EXPECT_FALSE(first->hasDecodedVideoPreview());
  ASSERT_TRUE(second->lastRemoteFrame().has_value());  // the latest frame at once
  EXPECT_EQ(second->decodedPreviewContentMode(), VideoContentMode::fill);

  // An RTC refusal: thrown to the view and reported, once.
  finish(manager_->leaveRoom())->rethrow();
  EXPECT_THROW(onMain([&] { controller_->setRemoteStream(kOtherBot); }), QuvaError);
  EXPECT_TRUE(reported_.empty());
  expectQuvaError([&] { onMain([&] { binding->attach(first, VideoContentMode::fit); }); }, QuvaErrorCode::rtcError,
                  "Remote stream is unavailable");
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].message(), "Remote stream is unavailable");
}

TEST_F(RenderControllerTest, InteractionIsOfferedOnlyWhileEnabledStreamedAndShown) {
  const auto track = std::make_shared<RealtimeVideoTrack>("remote");
  onMain([&] {
    controller_->registerRemoteTrack(track, {16, 8}, [](InteractionFrame) -> asio::awaitable<void> { co_return; });
  });
  const auto binding = TrajectoryRegistry::shared().binding(*track);
  ASSERT_NE(binding, nullptr);
  struct Step {
    const char* name;
    std::function<void()> act;
    bool enabled;
  };
  const std::vector<Step> steps = {
      {"enabled, no stream", [&] { onMain([&] { controller_->setInteractionEnabled(true); }); }, false},
      {"streamed, no frame", [&] { onMain([&] { controller_->setRemoteStream(kBot); }); }, false},
      {"a frame shown", [&] { emitFrame(1000); }, true},
      {"switched off", [&] { onMain([&] { controller_->setInteractionEnabled(false); }); }, false},
      {"on again", [&] { onMain([&] { controller_->setInteractionEnabled(true); }); }, true},
      {"a new stream: no frame of it yet", [&] { onMain([&] { controller_->setRemoteStream(kOtherBot); }); }, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    pollAll();
    EXPECT_EQ(binding->isEnabled(), step.enabled);
  }
}

TEST_F(RenderControllerTest, AResetLeavesFillNoInteractionAndTheInterpolationSetting) {
  const auto track = std::make_shared<RealtimeVideoTrack>("remote");
  const auto view = std::make_shared<quva::testing::RecordingRealtimeVideoView>();
  onMain([&] {
    controller_->registerRemoteTrack(track, {16, 8}, [](InteractionFrame) -> asio::awaitable<void> { co_return; });
    controller_->setRemoteStream(kBot);
    controller_->setInteractionEnabled(true);
    VideoRenderRegistry::shared().binding(*track)->attach(view, VideoContentMode::fit);
  });
  emitFrame(1000);
  pollAll();
  // After the frame: this platform has no interpolation manager, so a frame would switch it off again.
  finish(controller_->setFrameInterpolationEnabled(true, std::nullopt))->rethrow();
  const auto binding = TrajectoryRegistry::shared().binding(*track);
  ASSERT_TRUE(binding && binding->isEnabled());
  EXPECT_EQ(token(), 1u);

  finish(controller_->resetRemoteTrack(track))->rethrow();
  onMain([&] {
    EXPECT_EQ(controller_->remoteContentMode(), VideoContentMode::fill);
    EXPECT_FALSE(controller_->remoteStream().has_value());
    EXPECT_EQ(controller_->renderingToken(), 2u);
  });
  EXPECT_FALSE(binding->isValid());
  EXPECT_FALSE(binding->isEnabled());
  EXPECT_EQ(TrajectoryRegistry::shared().binding(*track), nullptr);
  EXPECT_EQ(VideoRenderRegistry::shared().binding(*track), nullptr);
  EXPECT_FALSE(view->lastRemoteFrame().has_value());
  EXPECT_TRUE(*finish(controller_->isFrameInterpolationEnabled())->value);
  emitFrame(1040);  // the old listener is gone
  pollAll();
  EXPECT_FALSE(hasFrame());
}

// The background thread is kept by what posts to it, as the remote-media thread of the runtime is:
// with the test's own share let go at once (the runtime's last copy gone before the realtime
// manager), a frame still goes from the engine through the pipeline on that thread, to the main
// thread, and back to that thread for the host's listener; once the controller and its hand-off are
// gone, nothing else holds the thread.
TEST_F(RenderControllerTest, ItsBackgroundThreadRunsWhileAnythingPostsToIt) {
  auto thread = std::make_shared<orvina::platform::IoContextThread>();
  const std::weak_ptr<orvina::platform::IoContextThread> weak = thread;
  controller_ = makeController(thread->executor(), thread);
  thread.reset();
  // Set on the background thread, which then wakes the main thread, where the test waits.
  const auto delivered = std::make_shared<std::atomic<bool>>(false);
  onMain([&] {
    controller_->setRemoteMediaFrameListener([this, delivered](const RealtimeMediaFrame& frame) {
      if (!std::holds_alternative<RealtimeVideoFrame>(frame.content)) return;
      delivered->store(true);
      asio::post(main_, [] {});
    });
    controller_->setRemoteStream(kBot);
  });
  const auto busy = asio::make_work_guard(main_);
  emitFrame(1000);
  pollAll();
  while (!delivered->load()) main_.run_one();
  EXPECT_TRUE(hasFrame());

  // The end: a share taken back is the last once the controller and the engine's hand-off are gone.
  // It goes after main_, which may still hold a task that awaits one of the thread's strands.
  thread = weak.lock();
  ASSERT_TRUE(thread);
  onMain([&] {
    controller_->setRemoteMediaFrameListener({});
    controller_->setRemoteStream(std::nullopt);
  });
  controller_.reset();
  for (;;) {
    // A round trip through the thread: what it posted to main_ before it has run when this is back.
    bool back = false;
    asio::post(thread->executor(), [this, &back] { asio::post(main_, [&back] { back = true; }); });
    while (!back) main_.run_one();
    const std::size_t ran = orvina::testing::runUntilIdle(io_) + orvina::testing::runUntilIdle(main_);
    if (ran == 0 && thread.use_count() == 1) break;
  }
  // The thread's last post to main_ has returned once one more handler has run there.
  const auto settled = std::make_shared<std::promise<void>>();
  asio::post(thread->executor(), [settled] { settled->set_value(); });
  settled->get_future().wait();
  background_ = std::move(thread);
}

}  // namespace
}  // namespace quva
