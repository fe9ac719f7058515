// The realtime factory's graph over the loopback RTC engine (an in-process room hub, a manual
// clock): engine sharing and hand-back, the teardown scope of each component's failures, and the
// gates of local frames. The SDK side runs on io_contexts polled by the test; the engines run on
// their own threads, so waits on them poll with a generous bound.

#include "QuvaSDK/Realtime/QuvaRealtimeFactory.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/Interpolation/OpenCvFrameInterpolationPlatform.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/RtcLoopback/LoopbackRoomHub.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "Platform/Storage/KeyValueStore.h"
#include "Support/RecordingRealtimeVideoView.h"
#include "QuvaSDK/Render/RenderController.h"
#include "QuvaSDK/Render/VideoRenderRegistry.h"
#include "QuvaSDK/Service/Network/ApiService.h"
#include "QuvaSDK/Stream/StreamController.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeRtcManager.h"
#include "Support/LoopbackRtcNetwork.h"
#include "Support/LoopbackRtcRecorders.h"
#include "Support/RecordingStreamController.h"
#include "Support/ScriptableExternalSource.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/ScopedLogCapture.h"

#include <gtest/gtest.h>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::ManualClock;
using namespace orvina::platform::rtc_loopback;

// The hub and the engine manager are both built with this id, so they have to stay the same.
constexpr const char* kAppId = "realtime-factory";
constexpr const char* kSecret = "hub-only-secret";

// Answers nothing: these tests never reach the service.
class SilentTransport final : public orvina::platform::HttpTransport {
 public:
  // With no co_await or co_return in the body this is an ordinary function, so the error leaves
  // the call itself rather than the awaiting of its result.
  boost::asio::awaitable<orvina::platform::HttpResponse> send(orvina::platform::HttpRequest) override {
    throw QuvaError(QuvaErrorCode::networkError, "no service in this test");
  }
};

// Each test builds its graphs with make() and drives them through run(), onMain() and
// eventually(), which do the polling. Nothing queued on main_ or io_ runs unless one of them, or
// pollAll(), is called.
class RealtimeFactoryTest : public ::testing::Test {
 public:
  // The test body's components are already gone here, but handlers they queued may remain. The
  // destructor's body runs before the members are destroyed, so those handlers still find the
  // clock, the hub and the engines alive.
  ~RealtimeFactoryTest() override { pollAll(); }

  // Every call builds a separate graph, yet all of them share engines_, clock_ and main_; that
  // sharing is what lets two graphs compete for one engine. The default interpolation platform
  // supports nothing, so a test that needs interpolation passes its own.
  QuvaRealtimeComponents make(RealtimeConfiguration options = {},
                              orvina::platform::Executor remoteMediaExecutor = {},
                              std::shared_ptr<orvina::platform::FrameInterpolationPlatform> interpolation =
                                  std::make_shared<orvina::platform::UnsupportedFrameInterpolationPlatform>()) {
    QuvaRuntime runtime;
    runtime.mainExecutor = main_.get_executor();
    runtime.sdkExecutor = main_.get_executor();
    runtime.remoteMediaExecutor = std::move(remoteMediaExecutor);
    // One manual clock tells the time and serves the sleeps, so the two cannot drift apart.
    runtime.clock = &clock_;
    runtime.sleeper = &clock_;
    runtime.qualityHistory = std::make_shared<orvina::platform::InMemoryKeyValueStore>();
    QuvaRealtimeFactory::Platform platform;
    platform.engineManager = engines_;
    platform.listCameraDevices = [] { return std::vector<CameraDevice>{}; };
    platform.frameInterpolation = std::move(interpolation);
    platform.permissions = PermissionAuthorizationClient::live();
    const auto api = std::make_shared<ApiService>("key", "https://127.0.0.1/open/api/v1", 10s,
                                                  std::make_shared<SilentTransport>(), clock_);
    return QuvaRealtimeFactory::make(options, api, runtime, std::move(platform));
  }

  std::shared_ptr<testing::ScriptableExternalSource> makeSource() {
    testing::ScriptableExternalSource::Options options;
    options.videoFormat = testing::videoFormatOf(640, 360);
    return std::make_shared<testing::ScriptableExternalSource>(options);
  }

  // A handler on one context may post to the other, so the passes repeat until one runs nothing on
  // either. If main_ runs 1 handler that posts to io_, the sum is 1 and a further pass picks up
  // the new work. The plus matters: it drains both contexts in every pass, where a logical "or"
  // could skip the second.
  void pollAll() {
    while (orvina::testing::runUntilIdle(io_) + orvina::testing::runUntilIdle(main_) > 0) {
    }
  }
  // Idle contexts do not mean the work is finished, because an engine thread may post its result
  // later. Waits that depend on an engine therefore go through here and not through a single
  // pollAll().
  bool eventually(const std::function<bool()>& condition) {
    return orvina::testing::eventually(condition, [&] { pollAll(); });
  }
  // Starts the operation on main_ and polls until it is done. An error it threw stays in the
  // returned outcome until the caller calls rethrow(), so a test can either let it fail the test
  // or catch and compare it. A timeout is a non-fatal failure, and the outcome is then returned
  // unfinished.
  template <class T>
  std::shared_ptr<orvina::testing::Outcome<T>> run(boost::asio::awaitable<T> operation) {
    auto outcome = orvina::testing::start(main_, std::move(operation));
    EXPECT_TRUE(eventually([&] { return outcome->done; }));
    return outcome;
  }
  void onMain(std::function<void()> job) {
    // The job is a parameter of the coroutine and not a capture: parameters are moved into the
    // coroutine's frame and live as long as it does, while captures live in the lambda object, a
    // temporary here. The rethrow() brings an exception of the job back to the test.
    run([](std::function<void()> work) -> boost::asio::awaitable<void> {
      work();
      co_return;
    }(std::move(job)))->rethrow();
  }

  // Declared first and so destroyed last, after everything below it that might still log.
  testing::ScopedLogCapture logs_;
  ManualClock clock_;
  // Takes pointers to clock_, which must therefore be declared above it.
  LoopbackRoomHub hub_{{kAppId, kSecret, 0, &clock_, &clock_}};
  boost::asio::io_context main_;
  boost::asio::io_context io_;
  // Declared after the hub, the clock and io_, all of which it uses: members are destroyed in
  // reverse order, so the manager goes while they still exist.
  std::shared_ptr<RtcEngineManager> engines_ = RtcEngineManager::make(
      kAppId, std::make_shared<LoopbackRtcEngineProvider>(orvina::testing::loopbackEngineOptions(hub_, clock_)),
      RtcRuntime{io_.get_executor(), &clock_, &clock_});
};

TEST(RealtimeFactoryPlatform, EveryManagerOfTheProcessGetsTheSharedEngineManager) {
  const auto first = QuvaRealtimeFactory::Platform::live();
  const auto second = QuvaRealtimeFactory::Platform::live();
  EXPECT_EQ(first.engineManager, RtcEngineManager::shared());
  EXPECT_EQ(first.engineManager, second.engineManager);
  EXPECT_TRUE(first.frameInterpolation->isSupported());
}

// The second manager's local stream waits for the engine the first one holds; dropping the first
// manager frees its whole graph and gives the engine to the second.
TEST_F(RealtimeFactoryTest, ManagersShareOneEngineAndADroppedOneGivesItBack) {
  auto first = make();
  const auto second = make();
  const auto firstSource = makeSource();
  run(first.mediaController->createExternalVideoStream(firstSource, std::nullopt))->rethrow();
  // The stream made above is what borrows the engine; without this check the wait below would
  // prove nothing.
  ASSERT_TRUE(engines_->isLent());

  // Started and not run(): it cannot finish while the first graph holds the engine, so run() would
  // poll to its time limit and fail.
  const auto waiting = orvina::testing::start(main_, second.mediaController->createExternalVideoStream(makeSource(), std::nullopt));
  // Seeing the waiter registered first makes the next check meaningful: the operation is then
  // unfinished because it waits for the engine, not because it has not begun.
  ASSERT_TRUE(eventually([&] { return engines_->waiterCount() == 1; }));
  EXPECT_FALSE(waiting->done);

  // Weak references taken before the graph is dropped. An ownership cycle among the components
  // would keep some of them alive, and the index printed below tells which.
  const std::vector<std::weak_ptr<const void>> graph = {
      first.lifecycleManager, first.connectionManager, first.generationManager, first.errorManager,
      first.mediaController,  first.renderController,  first.streamController,  first.mediaService,
      first.timing};
  // Drops the test's strong references without stopping the stream first, so the engine has to
  // come back through destruction alone.
  first = {};
  ASSERT_TRUE(eventually([&] { return waiting->done; }));
  waiting->rethrow();
  for (std::size_t i = 0; i < graph.size(); ++i) EXPECT_TRUE(graph[i].expired()) << "component " << i;
  run(second.mediaController->stopLocalStream())->rethrow();
  EXPECT_FALSE(engines_->isLent());
}

// Render and stream failures end the connection and keep the local stream; an external source's
// failure ends everything, the local stream included.
TEST_F(RealtimeFactoryTest, ComponentFailuresEndTheirScope) {
  struct Case {
    const char* name;
    std::function<void(RealtimeFactoryTest&, const QuvaRealtimeComponents&, testing::ScriptableExternalSource&)> fail;
    RealtimeConnectionState finalState;
    bool keepsLocalStream;
  };
  const std::vector<Case> cases = {
      {"stream",
       [](RealtimeFactoryTest& t, const QuvaRealtimeComponents& c, testing::ScriptableExternalSource&) {
         // The components expose an interface, while the failure entry point is called on the
         // concrete controller.
         const auto stream = std::dynamic_pointer_cast<StreamController>(c.streamController);
         t.onMain([&] { stream->onRtcFailure(QuvaError(QuvaErrorCode::rtcError, "RTC connection lost")); });
       },
       RealtimeConnectionState::ready, true},
      {"render",
       [](RealtimeFactoryTest& t, const QuvaRealtimeComponents& c, testing::ScriptableExternalSource&) {
         // A view attached to the remote track of a stream the RTC room does not hold.
         const auto track = std::make_shared<RealtimeVideoTrack>("video-remote");
         // Both throwing calls are caught by EXPECT_THROW, so nothing reaches onMain()'s rethrow.
         // The state changes checked later must therefore come from the graph's own handling of
         // the failure, not from an exception the test passes on.
         t.onMain([&] {
           c.renderController->registerRemoteTrack(track, {16, 8},
                                                   [](InteractionFrame) -> boost::asio::awaitable<void> { co_return; });
           EXPECT_THROW(c.renderController->setRemoteStream(RemoteStream{"room-gone", "bot"}), QuvaError);
           EXPECT_THROW(VideoRenderRegistry::shared().binding(*track)->attach(
                            std::make_shared<quva::testing::RecordingRealtimeVideoView>(), VideoContentMode::fit),
                        QuvaError);
         });
       },
       RealtimeConnectionState::ready, true},
      {"external source",
       [](RealtimeFactoryTest&, const QuvaRealtimeComponents&, testing::ScriptableExternalSource& source) {
         // Called straight from the test body and not through onMain(); the polling in the loop
         // below carries out what it sets off.
         source.sink()->reportError(QuvaError(QuvaErrorCode::mediaError, "source unplugged"));
       },
       RealtimeConnectionState::idle, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto components = make();
    const auto source = makeSource();
    run(components.mediaController->createExternalVideoStream(source, std::nullopt))->rethrow();
    std::vector<RealtimeState> states;
    run(components.lifecycleManager->setStateListener([&](const RealtimeState& s) { states.push_back(s); }));
    // Setting the listener may already have delivered the current state; clearing leaves just the
    // states the failure causes.
    states.clear();

    c.fail(*this, components, *source);
    ASSERT_TRUE(eventually([&] { return states.size() == 2; }));
    // The wait ends as soon as two states are there. Draining once more and counting again catches
    // a third one that was still queued.
    pollAll();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].connectionState, RealtimeConnectionState::disconnecting);
    EXPECT_EQ(states[1].connectionState, c.finalState);
    ASSERT_TRUE(states[1].reason && states[1].reason->error());
    const auto track = run(components.mediaController->currentTrack());
    // The first dereference opens the outcome's value, which is itself the track pointer; null
    // means that the local stream has ended.
    EXPECT_EQ(*track->value != nullptr, c.keepsLocalStream);
    // Gives the shared engine back before the next case borrows it. Where the failure has already
    // ended the stream, this second stop must succeed as well.
    run(components.mediaController->stopLocalStream())->rethrow();
  }
}

VideoFrame grayFrame() {
  // NV12 takes one and a half bytes a pixel: 16 * 16 * 3 / 2 = 384. The luma plane is the first
  // 256 bytes; the interleaved chroma plane follows at offset 256 with 128 bytes, 8 rows at the
  // same stride of 16. The value 128 is mid gray in luma and neutral in chroma.
  std::vector<std::uint8_t> bytes(16 * 16 * 3 / 2, 128);
  const ByteBuffer data(std::move(bytes));
  return VideoFrame(VideoFormat{16, 16, VideoPixelFormat::nv12}, 0, VideoRotation::rotation0,
                    VideoFramePlanes{VideoFramePlane(data, 16, 0, 256), VideoFramePlane(data, 16, 256, 128)});
}

// Local video reaches the engine only while a generation has been started, external audio only
// while local audio is published; a failing push is thrown to the capture path.
TEST(RealtimeFactoryFrameGates, LocalFramesPassOnlyWhileTheirStreamIsLive) {
  boost::asio::io_context io;
  ManualClock clock;
  const auto calls = std::make_shared<std::vector<std::string>>();
  const auto stream = std::make_shared<testing::RecordingStreamController>(calls, io.get_executor());
  const auto rtc = std::make_shared<testing::FakeRtcManager>(io.get_executor(), clock, clock);
  const auto video = QuvaRealtimeFactory::localVideoFrameGate(stream, rtc);
  const auto audio = QuvaRealtimeFactory::localAudioFrameGate(stream, rtc);
  const AudioFrame tone{ByteBuffer(std::vector<std::uint8_t>(AudioFrame::kByteCount, 0)), 0};

  struct Case {
    bool generating;
    bool audioPublished;
    std::size_t videoPushed;
    std::size_t audioPushed;
  };
  // The fake counts pushes over the whole test, so the expectations add up too: video goes 0, 0,
  // 1, 2 and audio 0, 1, 1, 2 over the four cases.
  std::size_t videoTotal = 0;
  std::size_t audioTotal = 0;
  // All four combinations of the two flags, which shows that neither gate follows the other's
  // flag.
  for (const auto& c : {Case{false, false, 0, 0}, Case{false, true, 0, 1}, Case{true, false, 1, 0},
                        Case{true, true, 1, 1}}) {
    SCOPED_TRACE(::testing::Message() << "generating " << c.generating << ", audio published " << c.audioPublished);
    stream->generationTask = c.generating;
    stream->localAudioPublished = c.audioPublished;
    video(grayFrame());
    audio(tone);
    videoTotal += c.videoPushed;
    audioTotal += c.audioPushed;
    EXPECT_EQ(rtc->pushedVideoFrames().size(), videoTotal);
    EXPECT_EQ(rtc->pushedAudioFrameCount(), audioTotal);
  }

  // The last case left generationTask true, so the video gate is open and the frame gets as far as
  // the refused push.
  rtc->failWith("pushExternalVideoFrame", QuvaError(QuvaErrorCode::rtcError, "push refused"));
  try {
    video(grayFrame());
    ADD_FAILURE() << "no error";
  } catch (const QuvaError& error) {
    EXPECT_EQ(error, QuvaError(QuvaErrorCode::rtcError, "push refused"));
  }
}

}  // namespace
}  // namespace quva

namespace quva {
namespace {

// Counts the configurations asked of it; interpolates wherever it is asked when supported.
class CountingInterpolationPlatform final : public orvina::platform::FrameInterpolationPlatform {
 public:
  explicit CountingInterpolationPlatform(bool supported) : supported_(supported) {}
  bool isSupported() const override { return supported_; }
  std::optional<orvina::platform::FrameInterpolationConfiguration> makeConfiguration(std::int32_t width,
                                                                                     std::int32_t height,
                                                                                     int) const override {
    ++configurations;
    return orvina::platform::FrameInterpolationConfiguration{width, height, {}, {}};
  }
  std::unique_ptr<orvina::platform::FrameInterpolationSession> startSession(
      const orvina::platform::FrameInterpolationConfiguration&) override {
    return nullptr;
  }
  // Mutable because makeConfiguration() is const in the interface but has to count its calls.
  mutable int configurations = 0;

 private:
  bool supported_;
};

TEST(RealtimeFactoryInterpolation, CheckerTestsLimitAndPlatformBeforeMakingAConfiguration) {
  struct Case {
    const char* name;
    bool platformSupports;
    RealtimeSize size;
    bool supported;
    int configurations;
  };
  // The count tells where a refusal happened: 0 means that the size or the platform's support
  // ruled it out before a configuration was asked for. 1024 by 576 passes the limit and 1280 by
  // 720 does not.
  for (const auto& c : {Case{"supported size", true, {1024, 576}, true, 1},
                        Case{"above the interpolation limit", true, {1280, 720}, false, 0},
                        Case{"not whole", true, {1024.5, 576}, false, 0},
                        Case{"platform without interpolation", false, {1024, 576}, false, 0}}) {
    SCOPED_TRACE(c.name);
    const auto platform = std::make_shared<CountingInterpolationPlatform>(c.platformSupports);
    const auto checker = QuvaRealtimeFactory::frameInterpolationSupportChecker(platform);
    EXPECT_EQ(checker(c.size), c.supported);
    EXPECT_EQ(platform->configurations, c.configurations);
  }
}

// Made without interpolation, the render controller starts without it; the checker it was given
// still decides when it is switched on later, and the platform here has no interpolator.
TEST_F(RealtimeFactoryTest, InterpolationSwitchedOnLaterMeetsThePlatformChecker) {
  const auto components = make();
  const auto enabled = run(components.renderController->isFrameInterpolationEnabled());
  EXPECT_FALSE(*enabled->value);
  // The refusal is kept in the outcome, so it surfaces at the rethrow() inside the try block.
  const auto switched = run(components.renderController->setFrameInterpolationEnabled(true, RealtimeSize{1024, 576}));
  try {
    switched->rethrow();
    ADD_FAILURE() << "switched on";
  } catch (const QuvaError& error) {
    EXPECT_EQ(error, QuvaError(QuvaErrorCode::frameInterpolationUnsupported,
                               "Frame interpolation is unavailable for 1024 \u00D7 576 video"));
  }
}

// The host's media frames are delivered on the runtime's remote media executor: a listener that
// is slow, or blocks, holds up neither the main thread's commands nor its frames' way there.
TEST_F(RealtimeFactoryTest, HostFramesAreDeliveredOnTheRemoteMediaExecutor) {
  // Left out of pollAll() on purpose: whatever is posted here stays queued until the test runs it.
  // Declared before the components, it also outlives them.
  boost::asio::io_context media;
  const auto components = make({}, media.get_executor());
  const auto render = std::dynamic_pointer_cast<RenderController>(components.renderController);
  ASSERT_NE(render, nullptr);
  int heard = 0;
  onMain([&] { render->setRemoteMediaFrameListener([&](const RealtimeMediaFrame&) { ++heard; }); });
  const auto& dispatcher = render->mediaFrameDispatcher();
  // Dispatching a frame needs the stream value handed out here, so this has to come first.
  const auto stream = dispatcher->setStream(true);
  orvina::platform::MutablePixelBuffer picture(orvina::platform::PixelFormat::bgra, 2, 2);
  const RealtimeVideoFrame frame(std::move(picture).freeze(), MediaTime(1, 30), MediaTime(1, 30));
  onMain([&] { dispatcher->dispatchVideo(frame, *stream); });
  pollAll();
  // Everything on main_ and io_ has run by now, so a frame already heard would have been delivered
  // on the wrong executor.
  EXPECT_EQ(heard, 0) << "delivered beside the main thread's work";
  orvina::testing::runUntilIdle(media);
  EXPECT_EQ(heard, 1);
  // The listener refers to the local heard, which is destroyed before the components are, so it is
  // removed while both exist.
  onMain([&] { render->setRemoteMediaFrameListener({}); });
}

// The render controller's managers come from the platform: real ones where it interpolates (made
// from the run's first frame, of its size), none where it does not; a size it cannot serve is refused
// as the manager refuses it.
TEST(RealtimeFactoryInterpolation, ManagersAreMadeOnThePlatform) {
  // Never run in this test: the managers are made inside the factory call itself, and no frame is
  // interpolated.
  boost::asio::io_context io;
  const auto machine = std::make_shared<orvina::platform::OpenCvFrameInterpolationPlatform>(
      orvina::platform::OpenCvFrameInterpolationPlatform::Options{io.get_executor()});
  const auto frame = [](std::int32_t width, std::int32_t height) {
    return RealtimeVideoFrame(orvina::platform::MutablePixelBuffer(orvina::platform::PixelFormat::nv12VideoRange,
                                                                   width, height)
                                  .freeze(),
                              MediaTime(0, 24), MediaTime::invalid());
  };
  const auto interpolating = QuvaRealtimeFactory::interpolationManagerFactory(io.get_executor(), machine);
  const auto manager = interpolating(frame(640, 360));
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->sourceWidth(), 640);
  EXPECT_EQ(manager->sourceHeight(), 360);
  // On a platform that interpolates, an unsuitable size is an error and not an empty result; the
  // empty result below stands for a platform without interpolation.
  testing::expectQuvaError([&] { interpolating(frame(48, 48)); }, QuvaErrorCode::frameInterpolationUnsupported,
                           "Frame interpolation is unavailable for the remote video dimensions");
  const auto none = QuvaRealtimeFactory::interpolationManagerFactory(
      io.get_executor(), std::make_shared<orvina::platform::UnsupportedFrameInterpolationPlatform>());
  EXPECT_FALSE(none(frame(640, 360)));
}

// Over this machine's interpolation, switching it on for a size within the limit succeeds.
TEST_F(RealtimeFactoryTest, InterpolationSwitchesOnWhereThePlatformInterpolates) {
  const auto components = make({}, {}, std::make_shared<orvina::platform::OpenCvFrameInterpolationPlatform>());
  run(components.renderController->setFrameInterpolationEnabled(true, RealtimeSize{1024, 576}))->rethrow();
  EXPECT_TRUE(*run(components.renderController->isFrameInterpolationEnabled())->value);
  // With no size given the call must succeed as well.
  run(components.renderController->setFrameInterpolationEnabled(true, std::nullopt))->rethrow();
}

}  // namespace
}  // namespace quva
