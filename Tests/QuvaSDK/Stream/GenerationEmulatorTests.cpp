// A generation against the real quva-emulator program: the session over HTTPS, the room over the
// loopback engine to the emulator's hub, the emulator's bot generating from the frames pushed here.
// The SDK side runs on io_contexts polled by the test on the machine's clock; the emulator, its bot
// and the engines run elsewhere, so every wait polls with a generous bound.

#include "QuvaSDK/Stream/StreamController.h"

#include "Platform/Http/CurlHttpTransport.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineManager.h"
#include "QuvaSDK/Foundation/RTC/RtcManager.h"
#include "QuvaSDK/Service/Network/ApiService.h"
#include "QuvaSDK/Service/Realtime/RealtimeSessionService.h"
#include "QuvaSDK/Stream/RoomController.h"
#include "QuvaSDK/Stream/StreamErrorMessages.h"
#include "Support/AsyncTestSupport.h"
#include "Support/EmulatorTestSupport.h"
#include "Support/EmulatorProcess.h"
#include "Support/LoopbackRtcRecorders.h"

#include <gtest/gtest.h>

#include <mutex>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::testing::Outcome;

// The emulator, the session service and the engine manager are all given this one id, so the
// session and the engine belong to the same app.
constexpr const char* kAppId = "9a3c6e1f0b2d4c5e8f7a6b5c4d3e2f10";
// The sizes the tests wait for follow from this one: 576x324 is 0.9 of each side and 480x270 is
// 0.75. Changing it means changing those numbers too.
constexpr std::int64_t kWidth = 640;
constexpr std::int64_t kHeight = 360;

// One NV12 buffer holds both planes, with a stride of 640. Of its 345600 bytes the first 230400
// are luma at 60 and the last 115200 are interleaved chroma at 128, which is neutral, so the
// picture is a plain dark grey. The millisecond time is passed on in microseconds.
VideoFrame flatFrame(std::int64_t timeMs) {
  std::vector<std::uint8_t> bytes(std::size_t(kWidth * kHeight * 3 / 2), 128);
  std::fill_n(bytes.begin(), kWidth * kHeight, std::uint8_t(60));
  const ByteBuffer data(std::move(bytes));
  return VideoFrame(VideoFormat{kWidth, kHeight, VideoPixelFormat::nv12}, timeMs * 1000, VideoRotation::rotation0,
                    VideoFramePlanes{VideoFramePlane(data, kWidth, 0, kWidth * kHeight),
                                     VideoFramePlane(data, kWidth, kWidth * kHeight, kWidth * kHeight / 2)});
}

// The parameter decides whether the emulator is launched with its publish-at-join switch, so each
// test runs against both kinds of bot. A test calls start() itself, since launch arguments and
// timing differ between tests.
class GenerationEmulatorTest : public ::testing::TestWithParam<bool> {
 protected:
  // Built in order of need: the emulator runs first because its authority file, API address and
  // room hub are inputs of the transport, the session service and the engine made after it.
  void start(StreamGenerationTiming timing = {}, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.end(), {"--rtc-app-id", kAppId});
    if (GetParam()) arguments.insert(arguments.end(), {"--fail", "publish-at-join"});
    emulator_ = std::make_unique<testing::EmulatorProcess>(QUVA_EMULATOR_PROGRAM, arguments);

    orvina::platform::CurlHttpTransportOptions http;
    // The emulator brings its own certificate authority, so the transport needs that file to
    // verify its HTTPS certificate.
    http.extraCaFile = emulator_->authorityFile();
    transport_ = std::make_shared<orvina::platform::CurlHttpTransport>(http);
    sessions_ = std::make_unique<RealtimeSessionService>(
        std::make_shared<ApiService>("emulator-key", emulator_->apiBaseUrl(), 10s, transport_), main_.get_executor(),
        RealtimeHeartbeatSleeper::live(), kAppId);

    orvina::platform::rtc_loopback::LoopbackRtcEngine::Options engine;
    engine.hubAddress = emulator_->roomHub();
    auto& clock = orvina::platform::SystemClock::shared();
    auto& sleeper = orvina::platform::AsioSleeper::shared();
    auto engines = RtcEngineManager::make(kAppId, std::make_shared<orvina::platform::rtc_loopback::LoopbackRtcEngineProvider>(engine),
                                          RtcRuntime{io_.get_executor(), &clock, &sleeper});
    rtc_ = RtcManager::make(engines, 15s, {main_.get_executor(), io_.get_executor(), &sleeper});
    room_ = RoomController::make(rtc_, main_.get_executor(), nullptr, sleeper, RoomHeartbeatSleeper::live(sleeper));
    quality_ = QualityController::make(rtc_, std::make_shared<orvina::platform::InMemoryKeyValueStore>(),
                                       main_.get_executor(), clock);
    StreamController::Dependencies d;
    d.rtcManager = rtc_;
    d.roomController = room_;
    d.encodingController = std::make_shared<EncodingController>(rtc_);
    d.qualityController = quality_;
    d.errorListener = [this](const QuvaError& e) {
      std::lock_guard guard(mutex_);
      errors_.push_back(e);
    };
    // As the renderer would: the confirmed stream's frames are followed, a cleared one is dropped.
    d.remoteStreamListener = [this](const std::optional<RemoteStream>& stream) {
      if (!stream) {
        rtc_->setRemoteVideoFrameListener(nullptr, {});
        return;
      }
      rtc_->setRemoteVideoFrameListener(
          [this](const RealtimeVideoFrame& frame) {
            std::lock_guard guard(mutex_);
            // Keeping the size alone is enough: tests tell which target the bot is following by
            // counting frames of that exact size.
            frames_.emplace_back(frame.pixelBuffer().width(), frame.pixelBuffer().height());
          },
          *stream);
    };
    d.generationTiming = timing;
    d.mainExecutor = main_.get_executor();
    d.sleeper = &sleeper;
    stream_ = StreamController::make(d);

    session_ = await(sessions_->createSession(RealtimeModel::q2_1));
    ASSERT_TRUE(session_.connection);
    // Configure, join, configure the encoder, publish: a bot that publishes at join is seen as the
    // room is entered, so the room is configured first.
    await(rtc_->initialize());
    stream_->configureRoom(session_.connection->roomID, session_.connection->botName);
    await(room_->join(*session_.connection, [] {}));
    EncodingController(rtc_).configure(baseline());
    rtc_->useExternalVideoSource();
    stream_->publishLocalStream(false);
    filming_ = true;
  }

  // Reset, leave, DELETE, as the orchestration's teardown does.
  void TearDown() override {
    // An exception here is turned into a test failure, so that the resets below still run.
    try {
      // The camera stops first, because each await below keeps polling through eventually(), which
      // would otherwise go on pushing frames into a room being left.
      filming_ = false;
      // The null and empty checks matter when start() stopped halfway: only what was made is torn
      // down.
      if (stream_) await(stream_->resetStream());
      if (room_) await(room_->leave());
      if (sessions_ && !session_.id.empty()) await(sessions_->closeSession(session_.id));
      if (rtc_) await(rtc_->destroy());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "teardown: " << e.what();
    }
    stream_.reset();
    room_.reset();
  }

  static RealtimeVideoFormat baseline() {
    RealtimeVideoFormat f;
    f.width = kWidth;
    f.height = kHeight;
    f.fps = 30;
    return f;
  }

  void pollAll() { orvina::testing::pollUntilIdle(io_, main_); }
  // Polls until `condition` holds, pushing a camera frame every 33 ms of real time.
  bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    // Each step runs both contexts and, while filming, pushes at most one frame. Frame times grow
    // by a fixed 33 ms (1000, 1033, 1066), so they stay increasing however late a poll runs.
    return orvina::testing::eventually(
        condition,
        [&] {
          pollAll();
          if (filming_ && pacer_.due()) {
            rtc_->pushExternalVideoFrame(flatFrame(nextFrameMs_));
            nextFrameMs_ += 33;
          }
        },
        limit);
  }
  template <class T>
  T await(boost::asio::awaitable<T> operation) {
    // The operation runs on main_, which moves only when polled. Waiting through eventually() does
    // that and keeps camera frames flowing while the operation is pending.
    return orvina::testing::awaitOutcome(main_, std::move(operation), [&](const auto& done) { return eventually(done); });
  }
  void setSwitch(const std::string& name, bool on) {
    // Flips a switch in the running emulator, unlike --fail, which is given at launch. The
    // expected 204 is a success without a body.
    ASSERT_EQ(await(transport_->send(orvina::testing::switchRequest(emulator_->origin(), name, on))).statusCode, 204);
  }
  std::vector<std::string> botEvents() {
    return orvina::testing::botEventNames(
        await(transport_->send(orvina::testing::botEventsRequest(emulator_->origin(), session_.id))).body);
  }
  std::size_t framesOf(std::int32_t width, std::int32_t height) {
    std::lock_guard guard(mutex_);
    return std::size_t(std::count(frames_.begin(), frames_.end(), std::pair(width, height)));
  }
  std::vector<QuvaError> errors() {
    std::lock_guard guard(mutex_);
    return errors_;
  }
  StreamController::WaitingTask beginGeneration(std::optional<RealtimeSize> target) {
    // The await ends once the generation has begun; the returned task's join() ends later, on
    // confirmation, or fails. Later changes and the stop must name the same "task-1".
    return await(stream_->beginGeneration("task-1", baseline(), target, RealtimeContext("a portrait"), false, false));
  }

  // Declared first and so destroyed last, after the controllers that were given executors of these
  // two contexts.
  boost::asio::io_context main_;
  boost::asio::io_context io_;
  std::unique_ptr<testing::EmulatorProcess> emulator_;
  std::shared_ptr<orvina::platform::CurlHttpTransport> transport_;
  std::unique_ptr<RealtimeSessionService> sessions_;
  std::shared_ptr<RtcManager> rtc_;
  std::shared_ptr<RoomController> room_;
  std::shared_ptr<QualityController> quality_;
  std::shared_ptr<StreamController> stream_;
  RealtimeSession session_;
  bool filming_ = false;  // the camera pushes once the local stream is published
  orvina::testing::FramePacer pacer_;
  std::int64_t nextFrameMs_ = 1000;
  std::mutex mutex_;  // frames arrive on the engine's media threads
  std::vector<std::pair<std::int32_t, std::int32_t>> frames_;
  std::vector<QuvaError> errors_;
};

TEST_P(GenerationEmulatorTest, StartConfirmsFollowsTheDownlinkAndStopsSilently) {
  start();
  // The store is new, so there is no history and the adaptive preparation starts at l2, whose
  // downlink size for 640x360 is 576x324.
  const auto configuration = quality_->prepareQuality(baseline(), "q2.1", 200000, true);
  const auto target = QualityVideoFormat::downlink(baseline(), configuration.downlinkLevel);
  ASSERT_EQ(std::pair(target.width, target.height), (std::pair<std::int64_t, std::int64_t>(576, 324)));
  const auto waiting = beginGeneration(RealtimeSize{double(target.width), double(target.height)});
  auto confirmed = orvina::testing::start(main_, waiting->join());
  // Confirmation and the first frame, in whichever order they come.
  ASSERT_TRUE(eventually([&] { return confirmed->done && framesOf(576, 324) > 0; }))
      << "confirmed " << confirmed->done << ", frames " << framesOf(576, 324) << ", subscribed "
      << stream_->snapshot().subscribedRemoteUserIDs.size() << ", bot " << session_.connection->botName.value_or("?");
  // The outcome is also done when the wait ended in an error, and this line brings that error out.
  confirmed->rethrow();
  EXPECT_NO_THROW(stream_->activateRemoteAudio());

  // Scripted bad downlink samples propose a lower level; the bot follows the new target size.
  std::optional<RealtimeQualityLevel> proposal;
  const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  for (int sample = 0; sample < 3; ++sample) {
    // The samples are stamped now - 2, now - 1 and now: a run of three, recent enough to count,
    // which is what a downgrade from l2 to l3 takes. Three good uplink samples are too few for an
    // upgrade.
    proposal = quality_->proposeQuality({RealtimeNetworkQualityLevel::good, RealtimeNetworkQualityLevel::bad},
                                        now - 2 + sample).downlink;
  }
  ASSERT_EQ(proposal, RealtimeQualityLevel::l3);
  const auto lower = QualityVideoFormat::downlink(baseline(), *proposal);
  await(room_->changeTargetSize("task-1", {double(lower.width), double(lower.height)}, [] {}));
  quality_->completeQuality(true, *proposal, true);
  ASSERT_TRUE(eventually([&] { return framesOf(480, 270) > 0; }));

  await(stream_->stopGeneration("task-1"));
  // The bot records events on its own side, so the stop may show up late. Once three are there,
  // the exact comparison catches a wrong or misordered one.
  ASSERT_TRUE(eventually([&] { return botEvents().size() >= 3; }));
  EXPECT_EQ(botEvents(), (std::vector<std::string>{"start", "change_target_size", "stop"}));
  pollAll();
  EXPECT_TRUE(errors().empty());
}

TEST_P(GenerationEmulatorTest, BotThatNeverPublishesTimesTheStartOut) {
  // Two seconds is well inside the 20 s bound of eventually(), so the controller's own timeout is
  // what ends the wait.
  start({std::chrono::seconds(2)}, {"--fail", "bot-never-publishes"});
  const auto waiting = beginGeneration(std::nullopt);
  auto outcome = orvina::testing::start(main_, waiting->join());
  ASSERT_TRUE(eventually([&] { return outcome->done; }));
  try {
    outcome->rethrow();
    ADD_FAILURE() << "the start was confirmed";
  } catch (const QuvaError& e) {
    EXPECT_EQ(e, QuvaError(QuvaErrorCode::timeout, std::string(stream_errors::generationStartTimedOut)));
  }
}

TEST_P(GenerationEmulatorTest, BotWithdrawingItsVideoMidGenerationIsReported) {
  start();
  // Without a target size the bot's frames are expected at the camera's own 640x360.
  const auto waiting = beginGeneration(std::nullopt);
  auto confirmed = orvina::testing::start(main_, waiting->join());
  ASSERT_TRUE(eventually([&] { return confirmed->done && framesOf(kWidth, kHeight) > 0; }));
  confirmed->rethrow();
  // Switched only after confirmation and a first frame, so join() has already succeeded and the
  // failure has to come through the error listener.
  setSwitch("unpublish-mid-generation", true);
  ASSERT_TRUE(eventually([&] { return !errors().empty(); }));
  EXPECT_EQ(errors().front(), QuvaError(QuvaErrorCode::rtcError, std::string(stream_errors::remoteVideoUnavailable)));
}

// Bool() gives false and true, so the three tests make six runs, told apart by the suffix chosen
// here.
INSTANTIATE_TEST_SUITE_P(PublishAtJoin, GenerationEmulatorTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "BotPublishesAtJoin" : "BotPublishesAtStart");
                         });

}  // namespace
}  // namespace quva
